#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>
#include <fstream>

#include "gui/CRuleEditorDialog.h"
#include "gui/CRulesDialog.h"
#include "support/RecordingNotifier.h"

namespace tw {
namespace {

template <typename W = QWidget>
W* Find(QWidget* dialog, int id) {
  return dialog->findChild<W*>(QStringLiteral("c%1").arg(id));
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A check box or radio button answers only over its box and text, not at its centre.
void ClickBox(QAbstractButton* button) {
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
}

}  // namespace

class RuleDialogsTest : public QObject {
  Q_OBJECT

 private slots:
  void editorShowsARuleAndGivesItBack() {
    test::RecordingNotifier notifier;
    CRuleEditorDialog editor("Protocol==UDP and Direction==Both and RemotePort==53", notifier, {});
    editor.show();
    QCOMPARE(Find<QComboBox>(&editor, 1012)->currentText(), QStringLiteral("UDP"));
    QCOMPARE(Find<QComboBox>(&editor, 1012)->count(), 8);
    QVERIFY(Find<QCheckBox>(&editor, 1025)->isChecked());
    QCOMPARE(Find<QLineEdit>(&editor, 1023)->text(), QStringLiteral("53"));
    QVERIFY(Find(&editor, 1023)->isEnabled());
    QVERIFY(!Find(&editor, 1021)->isEnabled());
    QVERIFY(Find<QRadioButton>(&editor, 1036)->isChecked());
    QTest::mouseClick(Find<QPushButton>(&editor, 1), Qt::LeftButton);
    QCOMPARE(editor.result(), int(QDialog::Accepted));
    QCOMPARE(editor.RuleText(),
             std::string("Protocol==UDP and Direction==Both and RemotePort==53"));
  }

  void editorBuildsARuleFromClicksAndTyping() {
    test::RecordingNotifier notifier;
    CRuleEditorDialog editor("", notifier, {});
    editor.show();
    QVERIFY(!Find(&editor, 1024)->isEnabled());
    Find<QComboBox>(&editor, 1012)->setCurrentIndex(1);
    QVERIFY(Find(&editor, 1024)->isEnabled());
    ClickBox(Find<QCheckBox>(&editor, 1024));
    QVERIFY(Find(&editor, 1021)->isEnabled());
    auto* port = Find<QLineEdit>(&editor, 1021);
    port->selectAll();
    QTest::keyClicks(port, "80");
    ClickBox(Find<QRadioButton>(&editor, 1035));
    ClickBox(Find<QCheckBox>(&editor, 1026));
    auto* address = Find<QLineEdit>(&editor, 1014);
    QVERIFY(address->isEnabled());
    address->setText(QStringLiteral("10.1.2.3"));
    QTest::mouseClick(Find<QPushButton>(&editor, 1), Qt::LeftButton);
    QCOMPARE(editor.RuleText(),
             std::string("Protocol==TCP and Direction==Outgoing and Address==10.1.2.3 and "
                         "LocalPort==80"));
  }

  void editorAnyNeedsAYes() {
    test::RecordingNotifier notifier;
    CRuleEditorDialog editor("Protocol==TCP", notifier, {});
    editor.show();
    ClickBox(Find<QCheckBox>(&editor, 1027));
    QVERIFY(!Find(&editor, 1012)->isEnabled());
    QVERIFY(!Find(&editor, 1036)->isEnabled());
    notifier.AnswerWith(MessageAnswer::No);
    QTest::mouseClick(Find<QPushButton>(&editor, 1), Qt::LeftButton);
    QVERIFY(editor.isVisible());
    notifier.AnswerWith(MessageAnswer::Yes);
    QTest::mouseClick(Find<QPushButton>(&editor, 1), Qt::LeftButton);
    QCOMPARE(editor.result(), int(QDialog::Accepted));
    QCOMPARE(editor.RuleText(), std::string("ANY"));
  }

  void editorCloseImageCancels() {
    test::RecordingNotifier notifier;
    CRuleEditorDialog editor("Protocol==TCP", notifier, {});
    editor.show();
    Find<QComboBox>(&editor, 1012)->setCurrentIndex(2);
    QTest::mouseClick(Find<QAbstractButton>(&editor, 1064), Qt::LeftButton);
    QCOMPARE(editor.result(), int(QDialog::Rejected));
    QCOMPARE(editor.RuleText(), std::string("Protocol==TCP"));
  }

  void editorRefusesABadPort() {
    test::RecordingNotifier notifier;
    CRuleEditorDialog editor("Protocol==TCP and LocalPort==1", notifier, {});
    editor.show();
    auto* port = Find<QLineEdit>(&editor, 1021);
    port->selectAll();
    QTest::keyClicks(port, "70000");
    QTest::mouseClick(Find<QPushButton>(&editor, 1), Qt::LeftButton);
    QVERIFY(editor.isVisible());
    QCOMPARE(notifier.Messages().size(), std::size_t(1));
  }

  void rulesDialogAddsAppliesAndSwitches() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::filesystem::path folder = dir.path().toStdString();
    test::RecordingNotifier notifier;
    RuleSet recording(RuleKind::Recording, folder, notifier);
    RuleSet firewall(RuleKind::Firewall, folder, notifier);
    RuleSet displaying(RuleKind::Displaying, folder, notifier);
    RulesDialogServices services;
    services.folder = folder;
    services.recording = &recording;
    services.firewall = &firewall;
    services.displaying = &displaying;
    services.runEditor = [](const std::string&) {
      return std::optional<std::string>("Protocol==TCP and Direction==Both");
    };
    QStringList helpTopics;
    CRulesDialog dialog(services, notifier, [&](const QString& t) { helpTopics << t; });
    dialog.show();

    QTreeWidget* list = dialog.List();
    QCOMPARE(list->topLevelItemCount(), 1);
    QCOMPARE(list->topLevelItem(0)->text(0), QStringLiteral("1"));
    QCOMPARE(list->topLevelItem(0)->text(1), QStringLiteral("ANY"));
    QVERIFY(Find<QRadioButton>(&dialog, 1000)->isChecked());
    QCOMPARE(Find<QRadioButton>(&dialog, 1000)->text(),
             QStringLiteral(
                 "&Black list (Each packet that matches the following rules will be blocked)"));
    QVERIFY(!Find(&dialog, 1008)->isEnabled());
    QVERIFY(!Find(&dialog, 1061)->isHidden());

    QTest::mouseClick(Find<QPushButton>(&dialog, 1003), Qt::LeftButton);
    QCOMPARE(list->topLevelItemCount(), 1);
    QCOMPARE(list->topLevelItem(0)->text(1), QStringLiteral("Protocol==TCP and Direction==Both"));
    QVERIFY(Find(&dialog, 1008)->isEnabled());
    QTest::mouseClick(Find<QPushButton>(&dialog, 1008), Qt::LeftButton);
    QVERIFY(!Find(&dialog, 1008)->isEnabled());
    QCOMPARE(ReadAll(folder / "Block.rul"),
             std::string("INCLUDED\r\nProtocol==TCP and Direction==Both\r\n"));

    QTest::mouseClick(Find<QPushButton>(&dialog, 1003), Qt::LeftButton);
    QCOMPARE(list->topLevelItemCount(), 2);
    QCOMPARE(list->topLevelItem(1)->text(0), QStringLiteral("2"));
    notifier.AnswerWith(MessageAnswer::No);
    auto* combo = Find<QComboBox>(&dialog, 1009);
    combo->setCurrentIndex(1);
    emit combo->activated(1);
    QCOMPARE(notifier.Texts().back(),
             std::string("The rule has been changed, do you want to apply it?"));
    QVERIFY(Find(&dialog, 1061)->isHidden());
    QCOMPARE(Find<QRadioButton>(&dialog, 1001)->text(),
             QStringLiteral("&Black list (Each packet that matches the following rules will NOT "
                            "be recorded)"));
    QCOMPARE(ReadAll(folder / "Block.rul"),
             std::string("INCLUDED\r\nProtocol==TCP and Direction==Both\r\n"));

    QTest::mouseClick(Find<QPushButton>(&dialog, 1010), Qt::LeftButton);
    QCOMPARE(helpTopics, QStringList{QStringLiteral("ConfiguringRules.htm")});

    // Closing with a change pending asks once more.
    ClickBox(Find<QRadioButton>(&dialog, 1001));
    const std::size_t before = notifier.Messages().size();
    QTest::mouseClick(Find<QPushButton>(&dialog, 1), Qt::LeftButton);
    QCOMPARE(notifier.Messages().size(), before + 1);
    QVERIFY(!dialog.isVisible());
  }
};

}  // namespace tw

QTEST_MAIN(tw::RuleDialogsTest)
#include "RuleDialogsTest.moc"

/*
 * Drives CRuleEditorDialog and CRulesDialog the way a user would. Controls are found by object
 * name "c" plus a numeric id and operated with clicks and keys. Results are read back as rule
 * text, dialog result codes, and messages captured by a test::RecordingNotifier, which can also be
 * told how to answer questions. Editor tests cover showing a rule, building one from input,
 * confirming ANY, cancelling, refusing bad ports and addresses, and keeping typed addresses
 * through later changes. Rules-dialog tests build RuleSets over a temporary folder and check Enter
 * handling, adding, applying to Block.rul, switching kinds, help, and closing with a change
 * pending.
 */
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
#include "rules/RuleEditorModel.h"
#include "support/RecordingNotifier.h"

namespace tw {
namespace {

template <typename W = QWidget>
W* Find(QWidget* dialog, int id) {
  // Id 1012, for example, looks up "c1012"; a name that does not exist gives null.
  return dialog->findChild<W*>(QStringLiteral("c%1").arg(id));
}

std::string ReadAll(const std::filesystem::path& path) {
  // Reads raw bytes, so the \r\n line endings stay in the text being compared.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A check box or radio button answers only over its box and text, not at its centre.
void ClickBox(QAbstractButton* button) {
  // Clicks 6 px from the left edge at half the height, over the indicator.
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
}

}  // namespace

class RuleDialogsTest : public QObject {
  Q_OBJECT

 private slots:
  // A given rule must appear in the controls and come back unchanged on OK. The protocol combo has
  // 8 entries, and with RemotePort set, 1023 is enabled while 1021 stays disabled.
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
    // Pressing button 1 accepts the dialog, after which RuleText holds the rule rebuilt from the
    // controls.
    QTest::mouseClick(Find<QPushButton>(&editor, 1), Qt::LeftButton);
    QCOMPARE(editor.result(), int(QDialog::Accepted));
    QCOMPARE(editor.RuleText(),
             std::string("Protocol==UDP and Direction==Both and RemotePort==53"));
  }

  void editorBuildsARuleFromClicksAndTyping() {
    test::RecordingNotifier notifier;
    CRuleEditorDialog editor("", notifier, {});
    editor.show();
    // From an empty rule, 1024 starts disabled and is enabled only once protocol index 1 is
    // chosen, which the expected text shows to be TCP.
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
    // Address comes before LocalPort in the expected text, although the port was typed first, so
    // parts appear in a fixed order rather than in click order.
    QCOMPARE(editor.RuleText(),
             std::string("Protocol==TCP and Direction==Outgoing and Address==10.1.2.3 and "
                         "LocalPort==80"));
  }

  void editorAnyNeedsAYes() {
    test::RecordingNotifier notifier;
    CRuleEditorDialog editor("Protocol==TCP", notifier, {});
    editor.show();
    // Ticking 1027 disables the protocol and direction controls. OK then asks through the
    // notifier: No keeps the dialog open, and Yes accepts with the rule reduced to ANY.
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
    // Control 1064 rejects the dialog, and the protocol change made just before must not reach
    // RuleText.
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
    // 70000 is above the largest port, 65535. OK must keep the dialog open and raise exactly one
    // message.
    QTest::keyClicks(port, "70000");
    QTest::mouseClick(Find<QPushButton>(&editor, 1), Qt::LeftButton);
    QVERIFY(editor.isVisible());
    QCOMPARE(notifier.Messages().size(), std::size_t(1));
  }

  // The address is typed first; every other control the user touches afterwards redraws the
  // dialog, and none of that may lose or revert what was typed.
  void editorKeepsTypedAddressesThroughLaterClicks() {
    using C = EditorControl;
    struct Case {
      const char* input;
      bool range;
      const char* first;   // into 1014, or 1018 for a range
      const char* second;  // into 1019
      const char* expected;
    };
    const Case cases[] = {
        {"", false, "10.1.2.3", "", "Protocol==TCP and Direction==Both and Address==10.1.2.3"},
        {"Protocol==IP and Address==10.0.0.1", false, "172.16.0.9", "",
         "Protocol==TCP and Direction==Both and Address==172.16.0.9"},
        {"", true, "10.0.0.9", "10.0.0.1",
         "Protocol==TCP and Direction==Both and Address(>=10.0.0.1 and <=10.0.0.9)"},
        {"Protocol==IP and Address(>=1.1.1.1 and <=1.1.1.2)", true, "192.168.0.1", "192.168.0.7",
         "Protocol==TCP and Direction==Both and Address(>=192.168.0.1 and <=192.168.0.7)"},
        {"", false, "2001:DB8:0::10", "",
         "Protocol==TCP and Direction==Both and Address==2001:db8::10"},
        {"Protocol==IP and Address==fe80::1", false, "10.0.0.1", "",
         "Protocol==TCP and Direction==Both and Address==10.0.0.1"},
        {"Protocol==IP and Address(>=10.0.0.1 and <=10.0.0.2)", true, "2001:db8::9", "2001:db8::1",
         "Protocol==TCP and Direction==Both and Address(>=2001:db8::1 and <=2001:db8::9)"},
    };
    for (const Case& c : cases) {
      test::RecordingNotifier notifier;
      CRuleEditorDialog editor(c.input, notifier, {});
      editor.show();
      auto* check = Find<QCheckBox>(&editor, int(C::AddressCheck));
      // Ticks the address box only if the input rule left it unticked, so it ends up ticked either
      // way.
      if (!check->isChecked()) ClickBox(check);
      ClickBox(Find<QRadioButton>(&editor, int(c.range ? C::RangeForm : C::SingleForm)));
      auto type = [&](C id, const char* text) {
        auto* edit = Find<QLineEdit>(&editor, int(id));
        QVERIFY(edit->isEnabled());
        // Selecting first makes the typing replace any address the input rule had put in the box.
        edit->selectAll();
        QTest::keyClicks(edit, text);
      };
      type(c.range ? C::RangeFrom : C::SingleAddress, c.first);
      if (c.range) type(C::RangeTo, c.second);

      // Then everything else a user might touch: the protocol (IP to TCP), a port box, the
      // address box, the other form and back, ANY on and off.
      auto* protocol = Find<QComboBox>(&editor, int(C::Protocol));
      protocol->setFocus();
      // A Down key on the focused combo changes it as a keyboard user would. The compare confirms
      // it lands on TCP from either IP or an empty rule.
      QTest::keyClick(protocol, Qt::Key_Down);
      QCOMPARE(protocol->currentText(), QStringLiteral("TCP"));
      auto* local = Find<QCheckBox>(&editor, int(C::LocalPortCheck));
      // Each pair of clicks leaves its control as it was; only the redraws in between are
      // exercised.
      ClickBox(local);
      ClickBox(local);
      ClickBox(check);
      ClickBox(check);
      ClickBox(Find<QRadioButton>(&editor, int(c.range ? C::SingleForm : C::RangeForm)));
      ClickBox(Find<QRadioButton>(&editor, int(c.range ? C::RangeForm : C::SingleForm)));
      ClickBox(Find<QCheckBox>(&editor, int(C::AnyCheck)));
      ClickBox(Find<QCheckBox>(&editor, int(C::AnyCheck)));

      QTest::mouseClick(Find<QPushButton>(&editor, 1), Qt::LeftButton);
      // An empty list shows no message was raised at all, so the typed addresses passed checking.
      QCOMPARE(notifier.Texts(), std::vector<std::string>{});
      QCOMPARE(editor.result(), int(QDialog::Accepted));
      QCOMPARE(editor.RuleText(), std::string(c.expected));
    }
  }

  // An address that is not four numbers from 0 to 255 is refused with a word and the dialog
  // stays open with the text as typed; a box the rule does not use is not looked at.
  void editorRefusesABadAddress() {
    using C = EditorControl;
    struct Case {
      bool range;
      const char* from;
      const char* to;
      bool refused;
    };
    const Case cases[] = {
        {false, "192.168.1", "", true},
        {false, "300.1.1.1", "", true},
        {false, "", "", true},
        {false, "1..2.3", "", true},
        {false, "1.2.3.", "", true},
        {true, "10.0.0.1", "10.0.0.256", true},
        {true, "10.0.0", "10.0.0.2", true},
        {true, "10.0.0.1", "10.0.0.2", false},
        {false, "255.255.255.255", "", false},
        {false, "0.0.0.0", "", false},
        {false, "2001:db8::1::2", "", true},
        {false, "2001:db8:::1", "", true},
        {true, "10.0.0.1", "2001:db8::1", true},
        {true, "fe80::1", "10.0.0.2", true},
        {false, "2001:db8::1", "", false},
        {true, "::1", "::ffff:10.0.0.1", false},
    };
    for (const Case& c : cases) {
      const QString trace = QStringLiteral("%1 %2").arg(QLatin1String(c.from), QLatin1String(c.to));
      test::RecordingNotifier notifier;
      // The starting rule already has an address, so the address controls begin ticked and
      // enabled.
      CRuleEditorDialog editor("Protocol==IP and Address==10.9.9.9", notifier, {});
      editor.show();
      ClickBox(Find<QRadioButton>(&editor, int(c.range ? C::RangeForm : C::SingleForm)));
      auto* from = Find<QLineEdit>(&editor, int(c.range ? C::RangeFrom : C::SingleAddress));
      from->selectAll();
      QTest::keyClicks(from, c.from);
      if (*c.from == 0) QTest::keyClick(from, Qt::Key_Backspace);
      if (c.range) {
        auto* to = Find<QLineEdit>(&editor, int(C::RangeTo));
        to->selectAll();
        QTest::keyClicks(to, c.to);
      }
      // The unused box of the other form holds nonsense; it must not matter.
      Find<QLineEdit>(&editor, int(c.range ? C::SingleAddress : C::RangeTo))->setText("1.2");
      QTest::mouseClick(Find<QPushButton>(&editor, 1), Qt::LeftButton);
      if (c.refused) {
        QVERIFY2(editor.isVisible(), qPrintable(trace));
        // The result stays Rejected because the dialog was never accepted.
        QCOMPARE(editor.result(), int(QDialog::Rejected));
        const auto messages = notifier.Messages();
        QCOMPARE(messages.size(), std::size_t(1));
        // The single message must mention "IP address" and carry the Error icon, and the box keeps
        // the text exactly as typed.
        QVERIFY2(messages[0].text.find("IP address") != std::string::npos, qPrintable(trace));
        QCOMPARE(messages[0].icon, MessageIcon::Error);
        QCOMPARE(from->text(), QLatin1String(c.from));
      } else {
        QVERIFY2(!editor.isVisible(), qPrintable(trace));
        QCOMPARE(notifier.Messages().size(), std::size_t(0));
      }
    }
  }

  // Enter goes to the button that has the focus; anywhere else to the hidden default Cancel.
  void rulesDialogEnterReachesTheHiddenCancel() {
    const struct {
      int focus;
      bool closes;
    } cases[] = {{1002, true}, {1009, true}, {1000, true}, {1001, true}, {1010, false}};
    for (const auto& c : cases) {
      QTemporaryDir dir;
      QVERIFY(dir.isValid());
      const std::filesystem::path folder = dir.path().toStdString();
      test::RecordingNotifier notifier;
      // The RuleSets are made per case over a fresh folder, so no case sees files written by
      // another.
      RuleSet recording(RuleKind::Recording, folder, notifier);
      RuleSet firewall(RuleKind::Firewall, folder, notifier);
      RuleSet displaying(RuleKind::Displaying, folder, notifier);
      RulesDialogServices services;
      services.folder = folder;
      services.recording = &recording;
      services.firewall = &firewall;
      services.displaying = &displaying;
      QStringList helpTopics;
      // The third argument collects requested help topics instead of showing help.
      CRulesDialog dialog(services, notifier, [&](const QString& t) { helpTopics << t; });
      dialog.show();
      QWidget* focus = Find(&dialog, c.focus);
      focus->setFocus();
      QTest::keyClick(focus, Qt::Key_Return);
      QVERIFY2(dialog.isVisible() != c.closes, QByteArray::number(c.focus).constData());
      if (c.closes) {
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
      } else {
        QCOMPARE(helpTopics, QStringList{QStringLiteral("ConfiguringRules.htm")});
      }
      QCOMPARE(notifier.Messages().size(), std::size_t(0));
    }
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
    // Replacing runEditor means Add (1003) opens no real editor and always yields this TCP rule.
    services.runEditor = [](const std::string&) {
      return std::optional<std::string>("Protocol==TCP and Direction==Both");
    };
    QStringList helpTopics;
    CRulesDialog dialog(services, notifier, [&](const QString& t) { helpTopics << t; });
    dialog.show();

    QTreeWidget* list = dialog.List();
    // A fresh set lists one rule, ANY, numbered 1, with black list 1000 selected. Apply (1008) is
    // disabled while nothing has changed, and 1061 is shown for this kind.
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
    // The first Add replaces the lone ANY row instead of appending.
    QCOMPARE(list->topLevelItemCount(), 1);
    QCOMPARE(list->topLevelItem(0)->text(1), QStringLiteral("Protocol==TCP and Direction==Both"));
    QVERIFY(Find(&dialog, 1008)->isEnabled());
    QTest::mouseClick(Find<QPushButton>(&dialog, 1008), Qt::LeftButton);
    QVERIFY(!Find(&dialog, 1008)->isEnabled());
    // Apply wrote the file as an INCLUDED line followed by the rule, each ending in \r\n, and then
    // disabled itself.
    QCOMPARE(ReadAll(folder / "Block.rul"),
             std::string("INCLUDED\r\nProtocol==TCP and Direction==Both\r\n"));

    QTest::mouseClick(Find<QPushButton>(&dialog, 1003), Qt::LeftButton);
    QCOMPARE(list->topLevelItemCount(), 2);
    QCOMPARE(list->topLevelItem(1)->text(0), QStringLiteral("2"));
    // Switching kind with an unapplied second rule asks whether to apply it. Answering No leaves
    // Block.rul as it was, while the dialog still moves to the new kind, where 1061 is hidden and
    // the black-list text speaks of recording.
    notifier.AnswerWith(MessageAnswer::No);
    auto* combo = Find<QComboBox>(&dialog, 1009);
    combo->setCurrentIndex(1);
    // Qt emits activated only for user choices, not for setCurrentIndex, so the test emits it by
    // hand.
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
    // Selecting 1001 leaves a change pending. Closing with button 1 must add exactly one question
    // and still close when the notifier answers No.
    const std::size_t before = notifier.Messages().size();
    QTest::mouseClick(Find<QPushButton>(&dialog, 1), Qt::LeftButton);
    QCOMPARE(notifier.Messages().size(), before + 1);
    QVERIFY(!dialog.isVisible());
  }
};

}  // namespace tw

QTEST_MAIN(tw::RuleDialogsTest)
#include "RuleDialogsTest.moc"

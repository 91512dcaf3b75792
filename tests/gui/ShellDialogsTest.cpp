/*
 * Drives the wizard, the options sheet and the packet detail viewer through real clicks and key
 * presses, then checks their widgets, the in-memory settings store and the messages caught by
 * RecordingNotifier. Controls are looked up by object names built from numeric ids. Hooks such as
 * open, chooseSaveFile and a topic callback capture what the dialogs would otherwise hand to a
 * browser, a file dialog or help. The wizard tests first write numbered BMP pictures into a
 * temporary folder, because the wizard loads its pages from the folder it is given.
 */
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>

#include "display/SessionTable.h"
#include "gui/CDetailViewerDialog.h"
#include "gui/CLinkStatic.h"
#include "gui/CSheetOpt.h"
#include "gui/CWizardDialog.h"
#include "support/RecordBuilder.h"
#include "support/RecordingNotifier.h"

namespace tw {
namespace {

// Controls are named "c" followed by their id, so id 1060 finds the child "c1060"; the result is
// null when no child of type W has that name.
template <typename W = QWidget>
W* Find(QWidget* dialog, int id) {
  return dialog->findChild<W*>(QStringLiteral("c%1").arg(id));
}

// Writes one 40 x 30 picture named Wizard<n>.bmp per number; a failed save ends only this helper,
// so the caller goes on with its own checks.
void WritePictures(const QString& folder, std::initializer_list<int> numbers) {
  for (int n : numbers) {
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QVERIFY(image.save(QStringLiteral("%1/Wizard%2.bmp").arg(folder).arg(n), "BMP"));
  }
}

// A check box or radio button answers only over its box and text, not at its centre.
void ClickBox(QAbstractButton* button) {
  // x = 6 lands on the box at the left edge; y is the vertical middle.
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
}

}  // namespace

class ShellDialogsTest : public QObject {
  Q_OBJECT

 private slots:
  void wizardPagesToFinishedAndWritesTheBox() {
    QTemporaryDir dir;
    WritePictures(dir.path(), {1, 2, 3, 4, 5, 6});
    MemorySettingsStore settings;
    test::RecordingNotifier notifier;
    CWizardDialog wizard(dir.path().toStdString(), settings, notifier);
    wizard.show();
    QVERIFY(!wizard.Picture()->pixmap().isNull());
    // On the first picture the back button, 1058, is disabled.
    QVERIFY(!Find(&wizard, 1058)->isEnabled());
    auto* next = Find<QPushButton>(&wizard, 1060);
    // Five clicks walk from the first picture to the sixth, where next becomes the finish button.
    for (int i = 0; i < 5; ++i) QTest::mouseClick(next, Qt::LeftButton);
    QCOMPARE(next->text(), QStringLiteral("&Finished"));
    // Going back one page restores the next caption.
    QTest::mouseClick(Find<QPushButton>(&wizard, 1058), Qt::LeftButton);
    QCOMPARE(next->text(), QStringLiteral("&Next >"));
    ClickBox(Find<QCheckBox>(&wizard, 1057));
    // Ticking 1057 writes ShowWizard as 0 to the store before the wizard is closed.
    QCOMPARE(settings.GetProfileInt("Genenal", "ShowWizard", 9), 0u);
    // From the fifth picture one click shows the sixth, and the second presses Finished, which
    // hides the wizard.
    QTest::mouseClick(next, Qt::LeftButton);
    QTest::mouseClick(next, Qt::LeftButton);
    QVERIFY(!wizard.isVisible());
    QVERIFY(notifier.Messages().empty());
  }

  // Enter presses the button that has the focus; anywhere else it ends the wizard.
  void wizardEnterPressesTheFocusedButton() {
    // Each row gives the focused control, the next clicks made first, whether the wizard is still
    // open after Enter and, if so, whether back is enabled. For {1058, 1, true, false}, one next
    // reaches picture 2 and Enter on back returns to picture 1, where back is disabled; for {1060,
    // 5, false, true}, Enter presses Finished on the last picture.
    const struct {
      int focus;
      int nextsBefore;
      bool open;
      bool backEnabled;
    } cases[] = {
        {1060, 0, true, true},  {1060, 4, true, true}, {1060, 5, false, true},
        {1058, 1, true, false}, {1058, 3, true, true}, {1057, 2, false, true},
        {2, 2, false, true},
    };
    QTemporaryDir dir;
    WritePictures(dir.path(), {1, 2, 3, 4, 5, 6});
    for (const auto& c : cases) {
      const QByteArray trace =
          QByteArray::number(c.focus) + " " + QByteArray::number(c.nextsBefore);
      // Each row gets a fresh store and wizard so no row's page or settings carry into the next.
      MemorySettingsStore settings;
      test::RecordingNotifier notifier;
      CWizardDialog wizard(dir.path().toStdString(), settings, notifier);
      wizard.show();
      auto* next = Find<QPushButton>(&wizard, 1060);
      for (int i = 0; i < c.nextsBefore; ++i) QTest::mouseClick(next, Qt::LeftButton);
      QWidget* focus = Find(&wizard, c.focus);
      focus->setFocus();
      QTest::keyClick(focus, Qt::Key_Return);
      QVERIFY2(wizard.isVisible() == c.open, trace.constData());
      if (c.open) QVERIFY2(Find(&wizard, 1058)->isEnabled() == c.backEnabled, trace.constData());
    }
  }

  void wizardShowsTheSixPicturesShippedWithTheProgram() {
    const QByteArray source = qgetenv("TW_SOURCE_DIR");
    // TW_SOURCE_DIR must name the source tree; the shipped pictures are read from assets/wizard
    // under it.
    QVERIFY(!source.isEmpty());
    MemorySettingsStore settings;
    test::RecordingNotifier notifier;
    CWizardDialog wizard(std::filesystem::path(source.toStdString()) / "assets" / "wizard",
                         settings, notifier);
    wizard.show();
    auto* next = Find<QPushButton>(&wizard, 1060);
    for (int n = 1; n <= 6; ++n) {
      // Each of the six shipped pictures loads at 800 x 540.
      QCOMPARE(wizard.Picture()->pixmap().size(), QSize(800, 540));
      if (n < 6) QTest::mouseClick(next, Qt::LeftButton);
    }
    QCOMPARE(next->text(), QStringLiteral("&Finished"));
    QVERIFY(notifier.Messages().empty());
  }

  void wizardWithoutAPictureCanOnlyBeCancelled() {
    QTemporaryDir dir;
    WritePictures(dir.path(), {1, 2, 3});
    MemorySettingsStore settings;
    test::RecordingNotifier notifier;
    CWizardDialog wizard(dir.path().toStdString(), settings, notifier);
    wizard.show();
    auto* next = Find<QPushButton>(&wizard, 1060);
    // The third click asks for picture 4, which does not exist: one message, a blank picture, and
    // next and back both disabled.
    for (int i = 0; i < 3; ++i) QTest::mouseClick(next, Qt::LeftButton);
    QCOMPARE(notifier.Texts(), std::vector<std::string>{"Can not load wizard pictures!"});
    QVERIFY(!next->isEnabled());
    QVERIFY(!Find(&wizard, 1058)->isEnabled());
    QVERIFY(wizard.Picture()->pixmap().isNull());
  }

  void optionsRefuseBadNumbersAndApplyGoodOnes() {
    QTemporaryDir dir;
    MemorySettingsStore settings;
    // 900 lies above the 0 to 500 range the sheet enforces below.
    settings.WriteProfileInt("PacketMode", "MaxListedPackets", 900);
    test::RecordingNotifier notifier;
    CSheetOpt sheet(settings, AutoStart(dir.path().toStdString()), "/usr/bin/tarnwatch", notifier,
                    {});
    sheet.show();
    // 12321 stays disabled until a field changes, and again once the change has been applied.
    QVERIFY(!Find(&sheet, 12321)->isEnabled());
    sheet.Tabs()->setCurrentIndex(2);
    // The stored 900 is shown as 200 and written back as 200, so an out-of-range stored value is
    // replaced when the sheet loads.
    QCOMPARE(Find<QLineEdit>(&sheet, 1077)->text(), QStringLiteral("200"));
    QCOMPARE(settings.GetProfileInt("PacketMode", "MaxListedPackets", 0), 200u);
    auto* packets = Find<QLineEdit>(&sheet, 1077);
    packets->selectAll();
    QTest::keyClicks(packets, "501");
    QVERIFY(Find(&sheet, 12321)->isEnabled());
    // Button 1 with 501 in the field keeps the sheet open and shows the range message instead.
    QTest::mouseClick(Find<QPushButton>(&sheet, 1), Qt::LeftButton);
    QVERIFY(sheet.isVisible());
    QCOMPARE(notifier.Texts(),
             std::vector<std::string>{"Please enter an integer between 0 and 500."});
    sheet.Tabs()->setCurrentIndex(0);
    // While the field holds a refused number the sheet will not leave tab 2.
    QCOMPARE(sheet.Tabs()->currentIndex(), 2);
    packets->selectAll();
    QTest::keyClicks(packets, "300");
    QTest::mouseClick(Find<QPushButton>(&sheet, 12321), Qt::LeftButton);
    QCOMPARE(settings.GetProfileInt("PacketMode", "MaxListedPackets", 0), 300u);
    QVERIFY(!Find(&sheet, 12321)->isEnabled());

    sheet.Tabs()->setCurrentIndex(1);
    QVERIFY(!Find(&sheet, 1075)->isEnabled());
    ClickBox(Find<QCheckBox>(&sheet, 1074));
    QVERIFY(Find(&sheet, 1075)->isEnabled());
    // This time button 1 accepts, hides the sheet and stores the ticked box as 1.
    QTest::mouseClick(Find<QPushButton>(&sheet, 1), Qt::LeftButton);
    QVERIFY(!sheet.isVisible());
    QCOMPARE(settings.GetProfileInt("SessionMode", "AutoDeleteSessions", 0), 1u);
  }

  void optionsLinksOpenTheWebPageAndANewMail() {
    QTemporaryDir dir;
    MemorySettingsStore settings;
    test::RecordingNotifier notifier;
    CSheetOpt sheet(settings, AutoStart(dir.path().toStdString()), "/usr/bin/tarnwatch", notifier,
                    {});
    sheet.show();
    QList<QUrl> opened;
    for (CLinkStatic* link : {Find<CLinkStatic>(&sheet, 1037), Find<CLinkStatic>(&sheet, 1038)}) {
      QVERIFY(link);
      // The hook records the URL and reports success, so no browser or mail program starts.
      link->open = [&](const QUrl& url) {
        opened << url;
        return true;
      };
      QTest::mouseClick(link, Qt::LeftButton);
      QVERIFY(link->Visited());
    }
    // The first link opens kWebPage; the second opens kMailAddress behind a mailto: prefix.
    QCOMPARE(opened, (QList<QUrl>{QUrl(QString::fromLatin1(CSheetOpt::kWebPage)),
                                  QUrl(QStringLiteral("mailto:") +
                                       QString::fromLatin1(CSheetOpt::kMailAddress))}));
    QVERIFY(notifier.Messages().empty());
  }

  void viewerShowsAPacketAndSavesIt() {
    QTemporaryDir dir;
    test::RecordingNotifier notifier;
    // A UDP record from port 53 to port 1025 with a zero byte in the middle of its data.
    const auto record = test::RecordBuilder()
                            .Udp()
                            .From("10.0.0.5", 53)
                            .To("192.168.1.2", 1025)
                            .Data(std::vector<std::uint8_t>{'a', 'b', 0, 'c', 'd'})
                            .Build();
    QStringList topics;
    // The last argument receives the help topic name in place of opening help.
    CDetailViewerDialog viewer(record, notifier, [&](const QString& t) { topics << t; });
    viewer.show();
    // The zero byte is shown as a dot, so bytes a b 0 c d read "ab.cd".
    QVERIFY(viewer.TextBox()->toPlainText().endsWith(QStringLiteral(" Incoming packet\nab.cd\n")));
    QCOMPARE(Find<QLineEdit>(&viewer, 1067)->text(), QStringLiteral("010.000.000.005"));
    QCOMPARE(Find<QLineEdit>(&viewer, 1069)->text(), QStringLiteral("53"));
    // 1071 stays empty for a viewer opened on a single record.
    QCOMPARE(Find<QLineEdit>(&viewer, 1071)->text(), QString());
    const QString path = dir.filePath(QStringLiteral("p.txt"));
    viewer.chooseSaveFile = [&] { return path; };
    QTest::mouseClick(Find<QPushButton>(&viewer, 1066), Qt::LeftButton);
    QCOMPARE(Find<QPushButton>(&viewer, 1066)->text().trimmed(), QStringLiteral("Save"));
    QFile saved(path);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    // The saved file uses CR LF line ends where the text box shows plain newlines.
    QVERIFY(saved.readAll().endsWith("Incoming packet\r\nab.cd\r\n"));
    QTest::mouseClick(Find<QPushButton>(&viewer, 1010), Qt::LeftButton);
    QCOMPARE(topics, QStringList{QStringLiteral("DetailViewerDialog.htm")});
  }

  // Listing, each arrival brings the newest lines into view; stopped, the text the user
  // scrolled to stays where it is.
  void viewerScrollsOnlyWhileListing() {
    struct Case {
      bool listing;
      bool skipped;  // a skipped-packets notice instead of a packet
    };
    // Listing or stopped, each followed by a packet or by a skipped-packets notice.
    const Case cases[] = {{true, false}, {true, true}, {false, false}, {false, true}};
    for (const Case& c : cases) {
      test::RecordingNotifier notifier;
      CDetailViewerDialog viewer(std::nullopt, {}, notifier, {});
      // A fixed size lets 40 packets overflow the text box, so the scroll bar has a range.
      viewer.resize(700, 500);
      viewer.show();
      auto update = std::make_shared<DetailUpdate>();
      const auto bytes = test::RecordBuilder().Tcp().Outgoing().Data(std::string(40, 'x')).Build();
      // The built record is copied into the update's fixed record buffer.
      std::memcpy(update->record, bytes.data(), bytes.size());
      for (int i = 0; i < 40; ++i) viewer.OnUpdate(update);
      QScrollBar* bar = viewer.TextBox()->verticalScrollBar();
      QVERIFY(bar->maximum() > 0);
      QCOMPARE(bar->value(), bar->maximum());
      // One click on 1065 stops listing.
      if (!c.listing) QTest::mouseClick(Find<QPushButton>(&viewer, 1065), Qt::LeftButton);
      bar->setValue(0);
      if (c.skipped)
        viewer.OnSkipped(3);
      else
        viewer.OnUpdate(update);
      // While listing the bar returns to the bottom; once stopped it stays at 0.
      QCOMPARE(bar->value(), c.listing ? bar->maximum() : 0);
    }
  }

  void viewerUpdatesUntilListingStops() {
    test::RecordingNotifier notifier;
    std::vector<bool> registered;
    // The second argument is called with true when listing starts and false when it ends.
    CDetailViewerDialog viewer(std::nullopt, [&](bool on) { registered.push_back(on); }, notifier,
                               {});
    viewer.show();
    // Showing the viewer starts listing, so the callback has run once, with true.
    QCOMPARE(registered, std::vector<bool>{true});
    auto update = std::make_shared<DetailUpdate>();
    update->bytesOut = 5;
    update->bytesIn = 7;
    const std::string info(70, 'i');
    info.copy(update->info, 99);
    const auto bytes = test::RecordBuilder().Tcp().Outgoing().Data("hello").Build();
    std::memcpy(update->record, bytes.data(), bytes.size());
    viewer.OnUpdate(update);
    QCOMPARE(Find<QLineEdit>(&viewer, 1071)->text(), QStringLiteral("5"));
    // The 70-character info is cut to 63 characters plus "...", 66 in all.
    QCOMPARE(Find<QLineEdit>(&viewer, 1073)->text(),
             QString(63, QLatin1Char('i')) + QStringLiteral("..."));
    QVERIFY(viewer.TextBox()->toPlainText().contains(QStringLiteral("Outgoing packet\nhello")));
    viewer.OnSkipped(7);
    // A skipped notice is one line followed by a blank line.
    QVERIFY(viewer.TextBox()->toPlainText().endsWith(QStringLiteral("Skipped 7 packets\n\n")));

    QTest::mouseClick(Find<QPushButton>(&viewer, 1065), Qt::LeftButton);
    QCOMPARE(Find<QPushButton>(&viewer, 1065)->text().trimmed(), QStringLiteral("List"));
    const QString before = viewer.TextBox()->toPlainText();
    update->bytesOut = 99;
    viewer.OnUpdate(update);
    // While stopped, an update changes neither the text nor 1071, even with a new byte count.
    QCOMPARE(viewer.TextBox()->toPlainText(), before);
    QCOMPARE(Find<QLineEdit>(&viewer, 1071)->text(), QStringLiteral("5"));
    QTest::mouseClick(Find<QPushButton>(&viewer, 1064), Qt::LeftButton);
    // 1064 empties the text box.
    QVERIFY(viewer.TextBox()->toPlainText().isEmpty());
    QTest::mouseClick(Find<QPushButton>(&viewer, 2), Qt::LeftButton);
    // Closing through button 2 reports the end of listing with false.
    QCOMPARE(registered, (std::vector<bool>{true, false}));
  }
};

}  // namespace tw

QTEST_MAIN(tw::ShellDialogsTest)
#include "ShellDialogsTest.moc"

/*
 * Tests the whois lookup path from list text to answer. It turns list texts of remote ends into
 * addresses a whois client accepts, picks which selected list lines to look up, and starts one
 * detached helper per address. It also finds that helper on disk, and runs the helper's window,
 * which starts a client found on PATH and reports its answer or failure. Fake helpers and clients
 * are shell scripts in a temporary folder that append their arguments to a record file. Because
 * those processes run detached, the tests poll that file with QTRY_COMPARE. PATH is saved once and
 * restored after every test function, since several tests point it at one script folder.
 */
#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "display/MemoryListControl.h"
#include "gui/CMainFrame.h"
#include "gui/CMainListView.h"
#include "gui/ListModel.h"
#include "gui/WhoisLauncher.h"
#include "gui/whois/WhoisAddress.h"
#include "gui/whois/WhoisWindow.h"

namespace tw {
namespace {

// Writes an executable shell script.
bool WriteScript(const QString& path, const QByteArray& body) {
  QFile file(path);
  // Truncate replaces a script written earlier under the same path, since all test functions share
  // one temporary folder.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  // The shebang is prepended here, so callers pass only the commands, each ending in a newline.
  file.write("#!/bin/sh\n" + body);
  file.close();
  // Owner read, write and execute bits; a failure here is returned so the caller's QVERIFY stops
  // the test.
  return file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QStringList ReadLines(const QString& path) {
  QFile file(path);
  // A record file that does not exist yet reads as no lines, which QTRY_COMPARE treats as not yet
  // matching and keeps polling.
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

// A session line: remote end in column 5.
std::vector<std::string> SessionLine(const std::string& remote) {
  // Both ends use the list's zero-padded form with a space-padded port after the colon, which the
  // address functions have to undo.
  return {"", "09:00:00", "60", "60", "192.168.001.010: 1025", remote, "TCP", "Access"};
}

// A packet line: direction in column 2, source in 4, destination in 5.
std::vector<std::string> PacketLine(const std::string& direction, const std::string& source,
                                    const std::string& destination) {
  // The first column keeps the list's trailing padding; a direction of "..." marks a
  // skipped-packets line in the cases below.
  return {"1     ", "09:00:00", direction, "Allowed", source, destination, "TCP", "60 bytes"};
}

// The engine side as far as the list menu needs it: the mode and the quick-rule texts.
class MenuOnlyCommands final : public FrameCommands {
 public:
  void Block() override {}
  void Record() override {}
  void ClearList() override {}
  void StopListing() override {}
  void ExportList(const std::function<std::optional<std::string>()>&) override {}
  void Rules() override {}
  void Options() override {}
  void ShowDetails() override {}
  void AddFirewallQuickRule() override {}
  void AddRecordingQuickRule() override {}
  void Wizard() override {}
  void SwitchMode(DisplayMode) override {}
  std::optional<std::string> ExplainRow(int) override { return std::nullopt; }
  // The same two texts for any line text, so the menu opens and the window test can find its
  // look-up item.
  std::optional<QuickRuleMenuTexts> ListMenuTexts(std::string_view) override {
    return QuickRuleMenuTexts{"black list", "recording list"};
  }
  void FirstShow() override {}
  void Shutdown() override {}
  FrameFlags Flags() const override { return {}; }
  DisplayMode Mode() const override { return DisplayMode::Session; }
};

}  // namespace

class WhoisTest : public QObject {
  Q_OBJECT

 private:
  // Created once for the test object and shared by every test function, each of which uses its own
  // file or subfolder names.
  QTemporaryDir dir_;
  // PATH as it was before any test changed it.
  QByteArray path_;

  // Names are taken as Latin-1, which covers the plain ASCII names used here.
  QString File(const char* name) const { return dir_.filePath(QString::fromLatin1(name)); }

 private slots:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    // Saved in initTestCase, before any test function points PATH elsewhere.
    path_ = qgetenv("PATH");
  }
  // Runs after each test function, so a PATH holding only one script folder does not reach the
  // next function.
  void cleanup() { qputenv("PATH", path_); }

  void AListTextGivesTheAddressTheClientTakes() {
    const struct {
      const char* text;
      const char* expected;  // null: refused
    } cases[] = {
        {"010.001.002.003:  80", "10.1.2.3"},
        {"192.168.001.010", "192.168.1.10"},
        {"255.255.255.255:65535", "255.255.255.255"},
        {"000.000.000.000:    0", "0.0.0.0"},
        {"10.1.2.3", "10.1.2.3"},
        {"256.001.002.003:  80", nullptr},
        {"010.001.002:  80", nullptr},
        {"010.001.002.003.004", nullptr},
        {"0010.001.002.003", nullptr},
        {"010.001.002.003:", nullptr},
        {"010.001.002.003:65536", nullptr},
        {"010.001.002.003:  80 x", nullptr},
        {" 10.1.2.3", nullptr},
        {"-1.2.3.4", nullptr},
        {"1.2.3.4;reboot", nullptr},
        {"...", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
      const std::optional<std::string> address = DottedAddress(c.text);
      // The case text is the failure message, so a failing row names itself.
      QVERIFY2(address.has_value() == (c.expected != nullptr), c.text);
      // Dereferenced only when an address is expected, and the check above has already failed the
      // test if none came back.
      if (c.expected) QCOMPARE(QString::fromStdString(*address), QString(c.expected));
    }
  }

  // What the launcher and the window hand the client: a dotted address as above, or an IPv6
  // address inet_pton reads whole, in its compressed form. Nothing else, above all nothing the
  // client could take for an option or a second argument.
  void AListTextOfEitherFamilyGivesTheAddressTheClientTakes() {
    // A port needs the brackets, and a bracketed address must be IPv6. Zone ids, prefix lengths
    // and trailing words are refused. The result is lowercase and compressed, for example
    // "[2001:db8:0:0:1::9]:65535" gives "2001:db8::1:0:0:9".
    const struct {
      const char* text;
      const char* expected;  // null: refused
    } cases[] = {
        {"010.001.002.003:  80", "10.1.2.3"},
        {"[2001:db8::1]:443", "2001:db8::1"},
        {"[2001:db8:0:0:1::9]:65535", "2001:db8::1:0:0:9"},
        {"2001:DB8:0000::0001", "2001:db8::1"},
        {"fe80::1", "fe80::1"},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
        {"[::ffff:10.0.0.1]:0", "::ffff:10.0.0.1"},
        {"::", "::"},
        {"[2001:db8::1]", "2001:db8::1"},
        {"[2001:db8::1]:", nullptr},
        {"[2001:db8::1]:65536", nullptr},
        {"[2001:db8::1]: 80", nullptr},
        {"[2001:db8::1]:80 x", nullptr},
        {"[2001:db8::1]80", nullptr},
        {"[2001:db8::1", nullptr},
        {"2001:db8::1]:80", nullptr},
        {"fe80::1%eth0", nullptr},
        {"2001:db8::1 -h evil", nullptr},
        {"-2001:db8::1", nullptr},
        {"2001:db8::g", nullptr},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"2001:db8::1/64", nullptr},
        {"[10.1.2.3]:80", nullptr},
        {"[]:80", nullptr},
        {":::", nullptr},
    };
    for (const auto& c : cases) {
      const std::optional<std::string> address = WhoisAddress(c.text);
      QVERIFY2(address.has_value() == (c.expected != nullptr), c.text);
      if (c.expected) QCOMPARE(QString::fromStdString(*address), QString(c.expected));
    }
    // A zero byte inside never cuts the text short to an address.
    QVERIFY(!WhoisAddress(std::string_view("2001:db8::1\0-h", 15)));
  }

  void TheRemoteEndsOfTheFirstFiveSelectedLinesAreLookedUp() {
    struct Case {
      const char* name;
      DisplayMode mode;
      std::vector<std::vector<std::string>> lines;
      std::vector<int> selected;
      std::vector<std::string> expected;
    };
    std::vector<std::vector<std::string>> eight;
    for (int i = 1; i <= 8; ++i)
      eight.push_back(SessionLine("010.000.000.00" + std::to_string(i) + ":  80"));
    const Case cases[] = {
        {"session remote end",
         DisplayMode::Session,
         {SessionLine("010.001.002.003:  80")},
         {0},
         {"10.1.2.3"}},
        {"eight selected: the first five in list order",
         DisplayMode::Session,
         eight,
         {7, 6, 5, 4, 3, 2, 1, 0},
         {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}},
        {"packet: incoming by source, outgoing by destination (any case)",
         DisplayMode::Packet,
         {PacketLine("Incoming", "093.184.216.034:  443", "192.168.001.010:50000"),
          PacketLine("OUTGOING", "192.168.001.010:50001", "203.000.113.080:   80")},
         {0, 1},
         {"93.184.216.34", "203.0.113.80"}},
        {"a skipped-packets line takes one of the five places",
         DisplayMode::Packet,
         {PacketLine("...", "...", "..."),
          PacketLine("Incoming", "010.000.000.001", "192.168.001.010"),
          PacketLine("Incoming", "010.000.000.002", "192.168.001.010"),
          PacketLine("Incoming", "010.000.000.003", "192.168.001.010"),
          PacketLine("Incoming", "010.000.000.004", "192.168.001.010"),
          PacketLine("Incoming", "010.000.000.005", "192.168.001.010")},
         {0, 1, 2, 3, 4, 5},
         {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}},
        {"a text that is no address starts nothing",
         DisplayMode::Session,
         {SessionLine("1.2.3.4;rm -rf ~"), SessionLine("010.001.002.003:  80")},
         {0, 1},
         {"10.1.2.3"}},
        {"IPv6 lines: session and packet",
         DisplayMode::Session,
         {SessionLine("[2001:db8:0:0:1::9]:443"), SessionLine("[fe80::1]:0")},
         {0, 1},
         {"2001:db8::1:0:0:9", "fe80::1"}},
        {"nothing selected", DisplayMode::Session, {SessionLine("010.001.002.003:  80")}, {}, {}},
        {"error log",
         DisplayMode::ErrorMessage,
         {{"2026-01-01-00-00-00", "010.001.002.003"}},
         {0},
         {}},
    };
    for (const Case& c : cases) {
      MemoryListControl list;
      // Rows are appended at the current count, so list order matches the order of `lines`.
      for (const auto& line : c.lines) list.InsertRow(list.RowCount(), line, 0);
      list.Select(c.selected);
      QCOMPARE(RemoteAddressesToLookUp(list, c.mode), c.expected);
    }
  }

  // One helper per address, each with the address as its one argument.
  void TheLauncherStartsOneHelperPerValidAddress() {
    // Every start request the launcher makes, whether or not the fake start reports success.
    std::vector<std::pair<QString, QStringList>> started;
    bool refuse = false;
    // The lambda takes the place of the process start, and its result tells the launcher whether
    // the helper started.
    const WhoisLauncher launcher("/opt/tw/tarnwatch-whois",
                                 [&](const QString& program, const QStringList& arguments) {
                                   started.emplace_back(program, arguments);
                                   return !refuse;
                                 });
    QCOMPARE(launcher.LookUp({"10.1.2.3", "010.001.002.004:  80", "1.2.3.4 -h evil", "",
                              "[2001:db8::43]:43", "2001:db8::1 -h evil"}),
             3);
    QCOMPARE(started.size(), std::size_t{3});
    QCOMPARE(started[0].first, QString("/opt/tw/tarnwatch-whois"));
    QCOMPARE(started[0].second, QStringList{"10.1.2.3"});
    QCOMPARE(started[1].second, QStringList{"10.1.2.4"});
    QCOMPARE(started[2].second, QStringList{"2001:db8::43"});

    // The helper is started with an empty argument list.
    QVERIFY(launcher.StartWithoutAddress());
    QCOMPARE(started.back().second, QStringList{});

    // A helper that does not start is not counted (and not reported).
    refuse = true;
    // The start is still attempted, but a refused start does not count, so one request gives 0.
    QCOMPARE(launcher.LookUp({"10.1.2.3"}), 0);

    // Without a helper nothing is started.
    started.clear();
    // An empty helper path: neither call reaches the starter, as the empty `started` below shows.
    const WhoisLauncher none({}, [&](const QString& p, const QStringList& a) {
      started.emplace_back(p, a);
      return true;
    });
    QCOMPARE(none.LookUp({"10.1.2.3"}), 0);
    QVERIFY(!none.StartWithoutAddress());
    QVERIFY(started.empty());
  }

  // The real start: detached, the argument reaches the helper as it is, no shell in between.
  void TheHelperIsStartedDetachedWithTheAddressAsItsArgument() {
    const QString record = File("started.txt");
    const QString helper = File(kWhoisHelperName);
    // The script writes each argument in brackets on its own line and then "end". The record
    // therefore shows how many arguments arrived and their exact text.
    QVERIFY(WriteScript(helper, "for a in \"$@\"; do echo \"[$a]\" >> '" + record.toUtf8() +
                                    "'; done; echo end >> '" + record.toUtf8() + "'\n"));
    // Built with only a path, the launcher uses its own detached start instead of a test function.
    const WhoisLauncher launcher(helper.toStdString());
    QCOMPARE(launcher.LookUp({"010.001.002.003:  80"}), 1);
    QTRY_COMPARE(ReadLines(record), (QStringList{"[10.1.2.3]", "end"}));
    // Removed so the next start's lines are not appended after this run's.
    QFile::remove(record);
    QVERIFY(launcher.StartWithoutAddress());
    // Only "end": the helper got no argument at all, not even an empty one.
    QTRY_COMPARE(ReadLines(record), QStringList{"end"});
  }

  void TheHelperIsFoundBesideTheProgramThenInTheHelpersFolder() {
    const QDir root(dir_.path());
    // Each case folder stands for the folder of the running program; the found helper must be
    // executable and must not come from a share folder.
    QVERIFY(root.mkpath("beside/bin") && root.mkpath("prefix/bin") &&
            root.mkpath("prefix/libexec/tarnwatch") && root.mkpath("none/bin") &&
            root.mkpath("plain/bin") && root.mkpath("shared/bin") &&
            root.mkpath("shared/share/tarnwatch"));
    QVERIFY(WriteScript(File("beside/bin/tarnwatch-whois"), "exit 0\n"));
    QVERIFY(WriteScript(File("prefix/libexec/tarnwatch/tarnwatch-whois"), "exit 0\n"));
    // Programs are not looked for among the read-only files.
    QVERIFY(WriteScript(File("shared/share/tarnwatch/tarnwatch-whois"), "exit 0\n"));
    // Created without the execute bit, so it does not count as a helper.
    QFile plain(File("plain/bin/tarnwatch-whois"));  // not executable
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    const struct {
      const char* folder;
      const char* expected;  // empty: none found
    } cases[] = {
        {"beside/bin", "beside/bin/tarnwatch-whois"},
        {"prefix/bin", "prefix/libexec/tarnwatch/tarnwatch-whois"},
        {"none/bin", ""},
        {"shared/bin", ""},
        {"plain/bin", ""},
    };
    for (const auto& c : cases) {
      const std::filesystem::path found = FindWhoisHelper(File(c.folder).toStdString());
      // An empty expected text means FindWhoisHelper must return an empty path.
      const std::string expected = *c.expected ? File(c.expected).toStdString() : std::string();
      QCOMPARE(QString::fromStdString(found.string()), QString::fromStdString(expected));
    }
    // An empty program folder finds nothing.
    QVERIFY(FindWhoisHelper({}).empty());
  }

  // The window's two commands start the helper found beside the program.
  void TheWindowsWhoisCommandsStartTheHelper() {
    QVERIFY(QDir(dir_.path()).mkpath("program"));
    const QString record = File("program/started.txt");
    // The script puts all its arguments inside one pair of brackets, so "[]" means it was started
    // with none.
    QVERIFY(WriteScript(File("program/tarnwatch-whois"),
                        "echo \"[$*]\" >> '" + record.toUtf8() + "'\n"));
    const std::filesystem::path program = File("program").toStdString();
    CMainFrame frame(ResourcePaths{program, program});
    MenuOnlyCommands commands;
    frame.SetCommands(&commands);
    frame.show();
    // Waiting for exposure gives the list view real geometry for the click position below.
    QVERIFY(QTest::qWaitForWindowExposed(&frame));

    frame.Action(CMainFrame::kWhois)->trigger();  // Tool menu: no address
    QTRY_COMPARE(ReadLines(record), QStringList{"[]"});
    QFile::remove(record);

    ListModel& list = frame.List();
    list.SetColumns(ModeColumns(DisplayMode::Session, 800));
    list.InsertRow(0, SessionLine("093.184.216.034:  443"), 1);
    list.InsertRow(1, SessionLine("203.000.113.080:   80"), 1);
    list.InsertRow(2, SessionLine("198.051.100.007:   25"), 1);
    // Rows 0 and 1 are selected and row 2 is not, so two helpers are expected.
    for (int row : {0, 1})
      list.SelectionModel()->select(list.index(row, 0),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);

    // Right click on a selected line, then "Look up the remote IP address(&L)".
    QTimer poll;
    bool chosen = false;
    // The menu's exec() blocks inside sendEvent below. This timer runs in the menu's own event
    // loop, finds the popup and clicks the look-up item.
    connect(&poll, &QTimer::timeout, this, [&] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      // `chosen` keeps a menu that is still open on the next tick from being clicked a second
      // time.
      if (!menu || chosen) return;
      for (QAction* item : menu->actions()) {
        if (item->text() != "Look up the remote IP address(&L)") continue;
        chosen = true;
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(item).center());
      }
    });
    poll.start(5);
    CMainListView* view = frame.ListView();
    // Row 0 is one of the selected lines, so the right click keeps both rows selected.
    const QPoint at = view->visualRect(list.index(0, 1)).center();
    QContextMenuEvent click(QContextMenuEvent::Mouse, at, view->viewport()->mapToGlobal(at));
    QApplication::sendEvent(view->viewport(), &click);  // returns once the menu has closed
    QVERIFY(chosen);
    QTRY_COMPARE(ReadLines(record).size(), 2);
    QStringList started = ReadLines(record);
    // The two helpers write in either order, so sorting makes the comparison independent of
    // timing.
    started.sort();  // the two helpers run side by side
    QCOMPARE(started, (QStringList{"[203.0.113.80]", "[93.184.216.34]"}));
  }

  // The helper's window over a fake whois client on PATH.
  void TheWindowShowsTheClientsAnswer() {
    QVERIFY(QDir(dir_.path()).mkpath("client"));
    // The fake client echoes the arguments it got, then one answer line.
    QVERIFY(WriteScript(File("client/whois"),
                        "echo \"asked: $*\"\necho 'NetName:        EXAMPLE-NET'\n"));
    // Prepended, so this folder's whois is found before any installed client.
    qputenv("PATH", File("client").toUtf8() + ":" + path_);

    WhoisWindow window;
    window.show();
    // The spy is attached before LookUp, so an end signalled early is not missed.
    QSignalSpy ended(&window, &WhoisWindow::lookUpEnded);
    window.LookUp("010.001.002.003:  80");
    QVERIFY(ended.wait(20000));
    QCOMPARE(window.Answer()->toPlainText(),
             QString("asked: -- 10.1.2.3\nNetName:        EXAMPLE-NET\n"));
    QVERIFY(window.Answer()->isReadOnly());
    QVERIFY(window.Answer()->textInteractionFlags() & Qt::TextSelectableByMouse);
    QCOMPARE(window.Status()->text(), QString("The answer of whois about 10.1.2.3."));
    QCOMPARE(window.windowTitle(), QString("Whois 10.1.2.3"));
    QVERIFY(window.width() >= 600 && window.height() >= 400);

    // Started without an address: the user types one.
    window.AddressField()->clear();
    // The typed address is looked up through the button rather than the LookUp call.
    QTest::keyClicks(window.AddressField(), "192.0.2.1");
    QTest::mouseClick(window.LookUpButton(), Qt::LeftButton);
    QVERIFY(ended.wait(20000));
    QVERIFY(window.Answer()->toPlainText().startsWith("asked: -- 192.0.2.1\n"));

    // An IPv6 line's address, as the client takes it.
    window.LookUp("[2001:db8:0:0:0:0:0:43]:43");
    QVERIFY(ended.wait(20000));
    QVERIFY(window.Answer()->toPlainText().startsWith("asked: -- 2001:db8::43\n"));
    QCOMPARE(window.windowTitle(), QString("Whois 2001:db8::43"));
  }

  void TheWindowSaysWhatWentWrong() {
    QVERIFY(QDir(dir_.path()).mkpath("empty") && QDir(dir_.path()).mkpath("failing") &&
            QDir(dir_.path()).mkpath("slow"));
    QVERIFY(WriteScript(File("failing/whois"),
                        "echo 'partial line'\necho 'fgets: connection reset' >&2\nexit 2\n"));
    // exec makes sleep the process itself, so stopping the lookup stops the process that is still
    // running.
    QVERIFY(WriteScript(File("slow/whois"), "echo 'first line'\nexec /bin/sleep 30\n"));
    const struct {
      const char* name;
      // Each folder holds at most a whois script, so "empty" gives a client that cannot be found.
      const char* folder;  // the only folder on PATH
      const char* address;
      int timeoutMs;
      const char* status;
      const char* answer;
    } cases[] = {
        {"missing client", "empty", "10.1.2.3", 20000,
         "The whois client is not installed, so 10.1.2.3 cannot be looked up. Install the "
         "package \"whois\" (apt install whois) and try again.",
         ""},
        {"client fails", "failing", "10.1.2.3", 20000,
         "whois could not look up 10.1.2.3 (exit status 2): fgets: connection reset",
         "partial line\nfgets: connection reset"},
        {"no answer in time", "slow", "10.1.2.3", 2000,
         "whois gave no complete answer about 10.1.2.3 within 2 seconds, so the lookup was "
         "stopped. Check the network connection and try again.",
         "first line\n"},
        {"no address", "failing", "10.1.2.3; rm -rf ~", 20000,
         "\"10.1.2.3; rm -rf ~\" is not an IP address such as 192.0.2.1 or 2001:db8::1.", ""},
    };
    for (const auto& c : cases) {
      // PATH is replaced, not extended, so only the case's folder is searched.
      qputenv("PATH", File(c.folder).toUtf8());
      // A 2000 ms timeout in the slow case ends the lookup long before the script's 30 s sleep.
      WhoisWindow window(QStringLiteral("whois"), c.timeoutMs);
      window.show();
      QSignalSpy ended(&window, &WhoisWindow::lookUpEnded);
      window.LookUp(c.address);
      // The count check accepts an end signalled during LookUp itself; otherwise the spy waits for
      // it.
      QVERIFY2(ended.count() == 1 || ended.wait(20000), c.name);
      QCOMPARE(window.Status()->text(), QString(c.status));
      QCOMPARE(window.Answer()->toPlainText(), QString(c.answer));
      // After every kind of ending, the window must be idle again and ready for a new lookup.
      QVERIFY2(!window.Running(), c.name);
      QVERIFY2(window.LookUpButton()->isEnabled(), c.name);
    }
  }
};

}  // namespace tw

QTEST_MAIN(tw::WhoisTest)
#include "WhoisTest.moc"

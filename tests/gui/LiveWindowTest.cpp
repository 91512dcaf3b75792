// The window on live capture in a network namespace: its Block command drops what "Block.rul"
// selects in the kernel, both ways, the packet list says "Blocked" for exactly those packets, and
// Unblock takes the rules away again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <QtTest>
#include <fstream>

#include "../platform/NetnsPair.h"
#include "core/SettingsStore.h"
#include "gui/CMainFrame.h"
#include "gui/CModeBar.h"
#include "gui/CommandLine.h"
#include "gui/EngineCommands.h"
#include "gui/ListModel.h"
#include "gui/QtSettingsStore.h"
#include "support/RecordingNotifier.h"

namespace tw {

namespace {

constexpr std::uint16_t kBlockedPort = 5565;
constexpr std::uint16_t kAllowedPort = 5566;

using test::Drain;
using test::Send;
using test::UdpSocket;

}  // namespace

class LiveWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void BlockAndUnblockFromTheWindow() {
    test::NetnsPair pair("w");
    if (!pair.Unavailable().empty()) QSKIP(pair.Unavailable().c_str());
    QVERIFY(test::RunQuiet("ip -n " + pair.NameA() + " addr add 10.79.0.1/24 dev " +
                           test::NetnsPair::kIfA));
    QVERIFY(test::RunQuiet("ip -n " + pair.NameB() + " addr add 10.79.0.2/24 dev " +
                           test::NetnsPair::kIfB));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    qputenv("TARNWATCH_HOME", dir.path().toUtf8());
    std::ofstream(dir.filePath(QStringLiteral("Block.rul")).toStdString(), std::ios::binary)
        << "INCLUDED\r\nProtocol==UDP and LocalPort==" << kBlockedPort
        << "\r\nProtocol==UDP and RemotePort==" << kBlockedPort << "\r\n";

    pair.EnterB();
    const int bBlocked = UdpSocket("10.79.0.2", kBlockedPort);
    const int bAllowed = UdpSocket("10.79.0.2", kAllowedPort);
    const int bSend = UdpSocket("10.79.0.2", 40001);
    // The window's thread stays in namespace A: the capture socket, nftables and NFLOG are
    // reached from it.
    pair.EnterA();
    const int aBlocked = UdpSocket("10.79.0.1", kBlockedPort);
    const int aSend = UdpSocket("10.79.0.1", 40000);
    QVERIFY(bBlocked >= 0 && bAllowed >= 0 && bSend >= 0 && aBlocked >= 0 && aSend >= 0);

    auto notifier = std::make_shared<test::RecordingNotifier>();
    {
      CMainFrame frame{ResourcePaths{}};
      frame.SetTrayAvailable(true);
      CaptureSource source;
      source.interfaces = {test::NetnsPair::kIfA};
      auto settings = std::make_shared<QtSettingsStore>(dir.filePath(QStringLiteral("t.conf")));
      settings->WriteProfileInt(kGeneralSection, "ShowWizard", 0);  // no wizard at the start
      EngineCommands commands(frame, notifier, settings, dir.path().toStdString(),
                              MakeCaptureDevice(source));
      frame.SetCommands(&commands);
      QVERIFY(commands.Start());
      frame.show();
      frame.ModeBar()->Button(DisplayMode::Packet)->click();

      frame.Action(CMainFrame::kBlock)->trigger();
      QVERIFY2(commands.Flags().blockingOn,
               notifier->Texts().empty() ? "" : notifier->Texts().back().c_str());

      // Probes both ways until the list shows the blocked port blocked, both ways.
      ListModel& list = frame.List();
      auto listed = [&list](const char* direction, const char* verdict, std::uint16_t port) {
        for (int row = 0; row < list.RowCount(); ++row) {
          std::string line;
          for (int c = 1; c <= 8; ++c) line += list.Text(row, c) + '|';
          if (line.find(direction) != std::string::npos &&
              line.find(":" + std::to_string(port)) != std::string::npos)
            return line.find(verdict) != std::string::npos;
        }
        return false;
      };
      QTRY_VERIFY_WITH_TIMEOUT(
          (Send(bSend, "10.79.0.1", kBlockedPort), Send(aSend, "10.79.0.2", kBlockedPort),
           Send(aSend, "10.79.0.2", kAllowedPort),
           listed("Incoming", "Blocked", kBlockedPort) &&
               listed("Outgoing", "Blocked", kBlockedPort) &&
               listed("Outgoing", "Allowed", kAllowedPort)),
          15000);
      QCOMPARE(Drain(aBlocked), 0);
      QCOMPARE(Drain(bBlocked), 0);
      QVERIFY(Drain(bAllowed) > 0);

      // The rules are in the monitor's own table, not in the installed one.
      QVERIFY(test::RunQuiet("nft list ruleset | grep -q 'table netdev kv_nfilter_'"));
      QVERIFY(!test::RunQuiet("nft list table netdev kv_nfilter"));
      // Unblock: the rules go, the same port passes again.
      frame.Action(CMainFrame::kBlock)->trigger();
      QVERIFY(!commands.Flags().blockingOn);
      QVERIFY(!test::RunQuiet("nft list ruleset | grep -q kv_nfilter"));
      QTRY_VERIFY_WITH_TIMEOUT((Send(bSend, "10.79.0.1", kBlockedPort), Drain(aBlocked) > 0), 5000);
      QVERIFY(notifier->Messages().empty());
      commands.Shutdown();
    }
    for (int fd : {bBlocked, bAllowed, bSend, aBlocked, aSend}) close(fd);
  }
};

}  // namespace tw

QTEST_MAIN(tw::LiveWindowTest)
#include "LiveWindowTest.moc"

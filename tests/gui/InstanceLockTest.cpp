/*
 * Tests the single-instance lock and how a start works out its folders. Every test reads its
 * environment from a fixed map through Environment, so no real variable is consulted, and uses the
 * one temporary folder as lock, runtime or data folder. The lock tests acquire InstanceLock
 * objects in a set order, within one process and across a fork, and check that a lock comes free
 * once its holder is destroyed or its process ends. The start tests run
 * CTarnwatchApp::InitInstance and check the folders it reports and the messages left in the
 * notifier.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <map>

#include "gui/CTarnwatchApp.h"
#include "gui/InstanceLock.h"
#include "gui/ResourcePaths.h"
#include "support/RecordingNotifier.h"

namespace tw {
namespace {

// Turns a name-to-value map into an EnvironmentReader: a name in the map yields its value, and any
// other name yields nullopt, as an unset variable would.
EnvironmentReader Environment(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

}  // namespace

class InstanceLockTest : public QObject {
  Q_OBJECT

 private:
  // Shared by every test; each lock taken in it belongs to a local InstanceLock, so it is let go
  // before the next test tries.
  QTemporaryDir dir_;
  std::filesystem::path Dir() const { return dir_.path().toStdString(); }

 private slots:
  void initTestCase() { QVERIFY(dir_.isValid()); }

  void TheLockFileIsNamedAfterTheInstanceNameInTheRuntimeFolder() {
    QCOMPARE(InstanceLock::Folder(Environment({{"XDG_RUNTIME_DIR", Dir().string()}})), Dir());
    // Without a runtime folder: the data folder, made on the way.
    const auto home = Dir() / "home";
    QCOMPARE(InstanceLock::Folder(Environment({{"TARNWATCH_HOME", home.string()}})), home);
    QVERIFY(std::filesystem::is_directory(home));

    InstanceLock lock;
    QVERIFY(lock.Acquire(Dir()));
    QVERIFY(std::filesystem::exists(Dir() / "{A88599E7-9DFF-4963-A5CF-F2E399D56163}"));
  }

  void ASecondHolderIsRefusedUntilTheFirstLetsGo() {
    auto first = std::make_unique<InstanceLock>();
    QVERIFY(first->Acquire(Dir()));
    InstanceLock second;
    QVERIFY(!second.Acquire(Dir()));
    first.reset();
    QVERIFY(second.Acquire(Dir()));
  }

  // Two processes, as two starts of the program are.
  void AnotherProcessHoldingTheLockRefusesThisOne() {
    // Two pipes order the steps: the child reports over toParent whether it got the lock, then
    // blocks on toChild until the parent has tried, so the parent's attempt always falls while the
    // child holds it.
    int toParent[2];
    int toChild[2];
    QCOMPARE(::pipe(toParent), 0);
    QCOMPARE(::pipe(toChild), 0);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
      InstanceLock lock;
      const char held = lock.Acquire(Dir()) ? 'y' : 'n';
      (void)!::write(toParent[1], &held, 1);
      char go;
      (void)!::read(toChild[0], &go, 1);  // hold until the parent has tried
      ::_exit(0);
    }
    char held = 0;
    QCOMPARE(::read(toParent[0], &held, 1), ssize_t{1});
    QCOMPARE(held, 'y');
    {
      // Scoped so this refused attempt is gone before the child is released and the lock is tried
      // again.
      InstanceLock mine;
      QVERIFY(!mine.Acquire(Dir()));
    }
    QCOMPARE(::write(toChild[1], "g", 1), ssize_t{1});
    int status = 0;
    // The child's exit is what frees its lock; trying before waiting for it could still find the
    // lock held.
    QCOMPARE(::waitpid(child, &status, 0), child);
    InstanceLock mine;
    QVERIFY(mine.Acquire(Dir()));  // the child's end released it
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);
  }

  void AnUnusableLockFolderRefusesToo() {
    InstanceLock lock;
    QVERIFY(!lock.Acquire(Dir() / "no" / "such" / "folder"));
    // A folder that does not exist and an empty path both give false.
    QVERIFY(!lock.Acquire({}));
  }

  void ASecondStartShowsTheTwiceMessageAndEnds() {
    const auto env = Environment(
        {{"XDG_RUNTIME_DIR", Dir().string()}, {"TARNWATCH_HOME", (Dir() / "data").string()}});
    test::RecordingNotifier notifier;
    // The first app keeps holding the lock in the same runtime folder, so the second start is
    // refused and reports through the shared notifier.
    CTarnwatchApp first(env, notifier);
    QVERIFY(first.InitInstance({"tarnwatch"}, Dir()));
    QVERIFY(notifier.Messages().empty());

    CTarnwatchApp second(env, notifier);
    QVERIFY(!second.InitInstance({"tarnwatch"}, Dir()));
    const auto messages = notifier.Messages();
    QCOMPARE(messages.size(), std::size_t{1});
    QCOMPARE(messages[0].text, std::string("Can not run this program twice at the same time!"));
    QCOMPARE(messages[0].caption, std::string("Information"));
    QCOMPARE(messages[0].icon, MessageIcon::Warning);
    QCOMPARE(messages[0].buttons, MessageButtons::Ok);
    QVERIFY(!messages[0].ownedByFrame);
  }

  void AStartWorksOutItsFoldersAndTakesACaptureFileWithoutLoadingIt() {
    // A runtime folder of its own keeps this start's lock apart from any in Dir().
    QTemporaryDir runtime;
    const auto data = Dir() / "data2";
    const auto env = Environment(
        {{"XDG_RUNTIME_DIR", runtime.path().toStdString()}, {"TARNWATCH_HOME", data.string()}});
    test::RecordingNotifier notifier;
    CTarnwatchApp app(env, notifier);
    QVERIFY(app.InitInstance({"tarnwatch", "/tmp/x/Monday.CAP"}, Dir() / "bin"));
    QCOMPARE(app.CaptureFileArgument(), QString("/tmp/x/Monday.CAP"));
    QCOMPARE(app.DataFolder(), data);
    QVERIFY(std::filesystem::is_directory(data));
    QCOMPARE(app.ErrorLog(), data / "Error.txt");
    QVERIFY(notifier.Messages().empty());
  }

  void ResourcesComeFromBesideTheProgramOrTheSharedFolder() {
    const auto build = Dir() / "build" / "gui";
    const auto prefix = Dir() / "prefix";
    std::filesystem::create_directories(build / "help");
    std::filesystem::create_directories(prefix / "bin");
    std::filesystem::create_directories(prefix / "share" / "tarnwatch" / "help");

    // A folder with a help subfolder is its own resource folder; from prefix/bin the resources
    // come from prefix/share/tarnwatch.
    const ResourcePaths beside = FindResourcePaths(build);
    QCOMPARE(beside.resourceFolder, build);
    QCOMPARE(beside.HelpPage("Welcome.htm"), build / "help" / "Welcome.htm");

    const ResourcePaths installed = FindResourcePaths(prefix / "bin");
    QCOMPARE(installed.programFolder, prefix / "bin");
    QCOMPARE(installed.resourceFolder, prefix / "share" / "tarnwatch");

    QVERIFY(!ExecutableFolder().empty());
    QVERIFY(std::filesystem::is_directory(ExecutableFolder()));
  }
};

}  // namespace tw

QTEST_GUILESS_MAIN(tw::InstanceLockTest)
#include "InstanceLockTest.moc"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include "gui/QtSettingsStore.h"

namespace tw {

class QtSettingsStoreTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  QString File(const char* name) const { return dir_.filePath(QString::fromLatin1(name)); }
  static void WriteRaw(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
  }

 private slots:
  void initTestCase() { QVERIFY(dir_.isValid()); }

  void TheDefaultFileIsTheUsersCalderwickTarnwatchConf() {
    qputenv("XDG_CONFIG_HOME", dir_.path().toUtf8());
    QtSettingsStore store;
    QCOMPARE(store.FilePath(), dir_.filePath("Calderwick/Tarnwatch.conf"));
  }

  void ValuesRoundTripInTheirSectionsThroughAFreshStore() {
    const QString path = File("sub/folder/Tarnwatch.conf");  // folders made on first write
    {
      QtSettingsStore store(path);
      QVERIFY(store.WriteProfileInt("Genenal", "StartWithBlock", 1));
      QVERIFY(store.WriteProfileInt("SessionMode", "MaxListedSessions", 4294967295u));
      QVERIFY(store.WriteProfileInt("PacketMode", "MaxListedPackets", 0));
      QVERIFY(store.WriteProfileString("Genenal", "RecordedFilePath", "/home/ann/caps, old"));
    }
    QtSettingsStore store(path);
    QCOMPARE(Read(store, kStartWithBlock), 1u);
    QCOMPARE(Read(store, kMaxListedSessions), 4294967295u);
    QCOMPARE(Read(store, kMaxListedPackets), 0u);
    QCOMPARE(Read(store, kRecordedFilePath), std::string("/home/ann/caps, old"));
    QCOMPARE(Read(store, kStartWithRecord), 0u);  // never written: its default
    // The section really is "Genenal" in the file, for other tools and older copies.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QVERIFY2(text.contains("[Genenal]"), text.constData());
    QVERIFY2(text.contains("StartWithBlock=1"), text.constData());
  }

  void StoredTextsAreReadAsThirtyTwoBitNumbersOrGiveTheDefault_data() {
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<quint32>("expected");
    QTest::newRow("decimal") << QByteArray("350") << 350u;
    QTest::newRow("blanks around") << QByteArray(" 42 ") << 42u;
    QTest::newRow("largest") << QByteArray("4294967295") << 4294967295u;
    QTest::newRow("negative keeps its bits") << QByteArray("-1") << 0xFFFFFFFFu;
    QTest::newRow("too large") << QByteArray("4294967296") << 200u;
    QTest::newRow("too small") << QByteArray("-2147483649") << 200u;
    QTest::newRow("not a number") << QByteArray("lots") << 200u;
    QTest::newRow("empty") << QByteArray("") << 200u;
  }
  void StoredTextsAreReadAsThirtyTwoBitNumbersOrGiveTheDefault() {
    QFETCH(QByteArray, stored);
    QFETCH(quint32, expected);
    const QString path = File("numbers.conf");
    WriteRaw(path, "[PacketMode]\nMaxListedPackets=" + stored + "\n");
    QtSettingsStore store(path);
    QCOMPARE(Read(store, kMaxListedPackets), expected);
  }

  // The recording folder as a file may hold it: written by this store (quoted where QSettings
  // would split it) or by hand without quotes. Any folder name is read back whole.
  void FolderTextsAreReadWholeHoweverTheyAreStored_data() {
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << QByteArray("/srv/caps") << QStringLiteral("/srv/caps");
    QTest::newRow("comma, no quotes")
        << QByteArray("/srv/caps,2026") << QStringLiteral("/srv/caps,2026");
    QTest::newRow("comma and blank, no quotes")
        << QByteArray("/home/ann/caps, old ") << QStringLiteral("/home/ann/caps, old");
    QTest::newRow("two commas") << QByteArray("/a,,b") << QStringLiteral("/a,,b");
    QTest::newRow("quoted") << QByteArray("\"/home/ann/caps, old\"")
                            << QStringLiteral("/home/ann/caps, old");
    // Parts only QSettings reads right; it keeps no blanks at the commas.
    QTest::newRow("one part quoted")
        << QByteArray("\"/srv/a=b\",c") << QStringLiteral("/srv/a=b, c");
    QTest::newRow("escaped part") << QByteArray("/srv/\\\\x, y") << QStringLiteral("/srv/\\x, y");
  }
  void FolderTextsAreReadWholeHoweverTheyAreStored() {
    QFETCH(QByteArray, stored);
    QFETCH(QString, expected);
    const QString path = File("folder.conf");
    WriteRaw(path, "[Genenal]\nShowWizard=0\nRecordedFilePath=" + stored +
                       "\n[Other]\nRecordedFilePath=x\n");
    QtSettingsStore store(path);
    QCOMPARE(QString::fromStdString(Read(store, kRecordedFilePath)), expected);
    QCOMPARE(Read(store, kShowWizard), 0u);
    // Writing another setting writes the whole file again: the folder reads as it did.
    QVERIFY(store.WriteProfileInt("PacketMode", "MaxListedPackets", 7));
    QCOMPARE(QString::fromStdString(Read(store, kRecordedFilePath)), expected);
    QCOMPARE(Read(store, kMaxListedPackets), 7u);
  }

  // What this store writes stays readable by a plain QSettings reader (the program as it was).
  void FoldersWithCommasAreWrittenSoQSettingsReadsThemAsText() {
    const QString path = File("written.conf");
    for (const QString& folder : {QStringLiteral("/srv/caps,2026"), QStringLiteral("/a, b ,c")}) {
      {
        QtSettingsStore store(path);
        QVERIFY(store.WriteProfileString("Genenal", "RecordedFilePath", folder.toStdString()));
      }
      QSettings plain(path, QSettings::IniFormat);
      QCOMPARE(plain.value(QStringLiteral("Genenal/RecordedFilePath")).toString(), folder);
      QtSettingsStore again(path);
      QCOMPARE(QString::fromStdString(Read(again, kRecordedFilePath)), folder);
    }
  }

  void AnUnreadableOrMalformedFileGivesDefaultsAndRefusesWrites() {
    // A folder where the file belongs cannot be read or written.
    const QString folder = File("a-folder.conf");
    QVERIFY(QDir().mkpath(folder));
    QtSettingsStore unreadable(folder);
    QCOMPARE(Read(unreadable, kSessionsRemainMinutes), 5u);
    QCOMPARE(Read(unreadable, kRecordedFilePath), std::string());
    QVERIFY(!unreadable.WriteProfileInt("Genenal", "ShowWizard", 0));

    // A file whose folder cannot be made (a plain file stands in its way).
    WriteRaw(File("blocker"), "x");
    QtSettingsStore blocked(File("blocker/Tarnwatch.conf"));
    QVERIFY(!blocked.WriteProfileString("Genenal", "RecordedFilePath", "/tmp"));
    QCOMPARE(Read(blocked, kShowWizard), 1u);

    // Rubbish where the values should be: nothing half-read, every reader gets its default.
    const QString broken = File("broken.conf");
    const char rubbish[] =
        "\xff\xfe[Genenal\0]\nShowWizard\n=0\n[SessionMode]\nMaxListedSessions=12abc\n";
    WriteRaw(broken, QByteArray(rubbish, sizeof rubbish - 1));
    QtSettingsStore malformed(broken);
    QCOMPARE(Read(malformed, kShowWizard), 1u);
    QCOMPARE(Read(malformed, kMaxListedSessions), 200u);
    QCOMPARE(Read(malformed, kRecordedFilePath), std::string());
  }
};

}  // namespace tw

QTEST_GUILESS_MAIN(tw::QtSettingsStoreTest)
#include "QtSettingsStoreTest.moc"

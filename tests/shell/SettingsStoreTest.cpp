/*
 * Tests the settings table's sections, names and defaults, reading back values written to
 * MemorySettingsStore, failing mode where reads give defaults and writes report failure, and how a
 * string stored where a number belongs is read.
 */
#include <gtest/gtest.h>

#include "core/SettingsStore.h"

namespace tw {
namespace {

// A fresh store has nothing written, so every read gives the default. The tests also fix the
// section spelling "Genenal" as part of each key.
TEST(SettingsStoreTest, FirstRunReadsTheDefaults) {
  MemorySettingsStore store;
  struct Case {
    IntSetting setting;
    const char* section;
    const char* name;
    std::uint32_t value;
  };
  const Case cases[] = {
      {kShowWizard, "Genenal", "ShowWizard", 1},
      {kStartWithBlock, "Genenal", "StartWithBlock", 0},
      {kStartWithRecord, "Genenal", "StartWithRecord", 0},
      {kMaxListedPackets, "PacketMode", "MaxListedPackets", 200},
      {kMaxListedSessions, "SessionMode", "MaxListedSessions", 200},
      {kAutoDeleteSessions, "SessionMode", "AutoDeleteSessions", 0},
      {kSessionsRemainMinutes, "SessionMode", "SessionsRemainMinutes", 5},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.setting.section, c.section);
    EXPECT_STREQ(c.setting.name, c.name);
    EXPECT_EQ(Read(store, c.setting), c.value) << c.name;
  }
  EXPECT_EQ(Read(store, kRecordedFilePath), "");
}

// Once failing, reads give the defaults even for values written earlier, and writes return false.
TEST(SettingsStoreTest, WrittenValuesAreReadBackAndFailuresGiveDefaults) {
  MemorySettingsStore store;
  EXPECT_TRUE(store.WriteProfileInt("PacketMode", "MaxListedPackets", 0));
  EXPECT_TRUE(store.WriteProfileString("Genenal", "RecordedFilePath", "/no/such/folder"));
  EXPECT_EQ(Read(store, kMaxListedPackets), 0u);
  EXPECT_EQ(Read(store, kRecordedFilePath), "/no/such/folder");

  store.SetFailing(true);
  EXPECT_EQ(Read(store, kMaxListedPackets), 200u);
  EXPECT_EQ(Read(store, kRecordedFilePath), "");
  EXPECT_FALSE(store.WriteProfileInt("PacketMode", "MaxListedPackets", 5));
}

// A string of four bytes or fewer is read as a little-endian number: 'A' then 0 gives 0x41. "long
// text" is longer than four bytes, so the read falls back to the default of 1.
TEST(SettingsStoreTest, AStringWhereANumberBelongsIsReadWhenItFitsInFourBytes) {
  MemorySettingsStore store;
  store.StoreRawString("Genenal", "ShowWizard", "A");  // bytes 'A', 0
  EXPECT_EQ(Read(store, kShowWizard), 0x41u);
  store.StoreRawString("Genenal", "ShowWizard", "long text");
  EXPECT_EQ(Read(store, kShowWizard), 1u);
}

}  // namespace
}  // namespace tw

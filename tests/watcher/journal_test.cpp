/*
 * Tests the journal of configuration changes: one entry encoded as a JSON line and decoded back,
 * refusal of lines that are no entry, appends around a torn line, rotation into a ".1" file at a
 * size limit, two writers sharing one path across rotation and removal, a path that cannot be
 * written, and missing files reading as empty. entry() builds the same entry for every VMID, so
 * three-digit VMIDs give lines of equal length, which the size checks rely on.
 */
#include "watcher/journal.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace korvane::watcher {
namespace {

using ::testing::HasSubstr;

// By defaults to kBySweep; the revert test passes kByRevert.
JournalEntry entry(int64_t vmid, std::string by = std::string(kBySweep)) {
  JournalEntry e;
  e.Time = *ParseJournalTime("2026-12-17T10:58:04.123Z");
  e.By = std::move(by);
  e.Node = "pve1";
  e.Kind = "qemu";
  e.VMID = vmid;
  e.DigestBefore = "abc";
  // A before of nullopt means the field was absent; it is encoded as null.
  e.Fields = {{"agent", {std::nullopt, "1"}}, {"scsi0", {"local:d,size=1G", "local:d,discard=on,size=1G"}}};
  e.Rules = {"discard", "guest_agent"};
  return e;
}

std::vector<int64_t> vmids(const JournalContents& contents) {
  std::vector<int64_t> out;
  for (const auto& e : contents.Entries) out.push_back(e.VMID);
  return out;
}

TEST(JournalEntry, StoresEveryPartAndReadsItBack) {
  JournalEntry written = entry(101);
  const std::string line = EncodeJournalEntry(written);
  // The expected text fixes the key order and the milliseconds of the time.
  EXPECT_EQ(line,
            R"({"time":"2026-12-17T10:58:04.123Z","by":"sweep","node":"pve1","kind":"qemu","vmid":101,)"
            R"("digest_before":"abc","fields":{"agent":{"before":null,"after":"1"},)"
            R"("scsi0":{"before":"local:d,size=1G","after":"local:d,discard=on,size=1G"}},)"
            R"("rules":["discard","guest_agent"]})");
  auto read = DecodeJournalEntry(line);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->Time, written.Time);
  EXPECT_EQ(read->Fields, written.Fields);
  EXPECT_EQ(read->Rules, written.Rules);
  EXPECT_EQ(read->DigestBefore, "abc");

  // A revert deletes (after null), has no digest and names what it took back.
  JournalEntry revert = entry(101, std::string(kByRevert));
  // A revert entry carries no digest, and its Reverts name the times of the entries it took back.
  revert.DigestBefore.reset();
  revert.Fields = {{"agent", {"1", std::nullopt}}};
  revert.Reverts = {"2026-12-17T10:58:04.123Z"};
  auto back = DecodeJournalEntry(EncodeJournalEntry(revert));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->DigestBefore, std::nullopt);
  EXPECT_EQ(back->Fields, revert.Fields);
  EXPECT_EQ(back->Reverts, revert.Reverts);
}

TEST(JournalEntry, RefusesWhatIsNoEntry) {
  // Refused in turn: JSON cut off, an array instead of an object, a time that does not parse, vmid
  // as a string, and a number as a field's before.
  for (const char* line : {
           R"({"time":"2026-12-17T10:58:04Z","by":"sweep","node":"pve1","kind":"qemu","vmid":101,"fie)",
           R"([1,2])",
           R"({"time":"gestern","by":"sweep","node":"pve1","kind":"qemu","vmid":101,"fields":{}})",
           R"({"time":"2026-12-17T10:58:04Z","by":"sweep","node":"pve1","kind":"qemu","vmid":"101","fields":{}})",
           R"({"time":"2026-12-17T10:58:04Z","by":"sweep","node":"pve1","kind":"qemu","vmid":101,"fields":{"a":{"before":1,"after":"x"}}})",
       }) {
    EXPECT_FALSE(DecodeJournalEntry(line)) << line;
  }
  // Without digest_before and rules, an entry with empty fields still decodes.
  EXPECT_TRUE(DecodeJournalEntry(
      R"({"time":"2026-12-17T10:58:04Z","by":"sweep","node":"pve1","kind":"qemu","vmid":101,"fields":{}})"));
}

TEST(Journal, AppendsLinesAndSkipsATornOne) {
  testing::TempDir dir;
  // The "state" directory does not exist yet.
  const auto path = dir / "state" / "changes.jsonl";  // the directory is made on the first append
  Journal journal(path);
  ASSERT_TRUE(journal.Append(entry(100)));
  // A crash in the middle of a write leaves a torn last line: the next entry
  // starts on a line of its own, and the reader passes the torn one over.
  const std::string torn = EncodeJournalEntry(entry(101)).substr(0, 40);
  testing::WriteFile(path, testing::ReadFile(path) + torn);
  ASSERT_TRUE(journal.Append(entry(102)));

  auto read = ReadJournal(path);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(vmids(*read), (std::vector<int64_t>{100, 102}));
  ASSERT_EQ(read->Unreadable.size(), 1u);
  EXPECT_EQ(read->Unreadable[0].Line, 2u);
  EXPECT_EQ(read->Unreadable[0].File, path);
  // Stored is the line as written, without its newline.
  EXPECT_EQ(read->Entries[1].Stored, EncodeJournalEntry(entry(102)));
}

TEST(Journal, RotatesPastItsLimitReplacingTheOlderFile) {
  testing::TempDir dir;
  const auto path = dir / "changes.jsonl";
  // The +1 is the newline after each line.
  const size_t lineSize = EncodeJournalEntry(entry(100)).size() + 1;
  Journal journal(path, 2 * lineSize);  // two lines reach the limit
  for (int64_t vmid = 100; vmid < 105; ++vmid) ASSERT_TRUE(journal.Append(entry(vmid)));

  // 100 101 | 102 103 | 104: the first pair went with the second rotation.
  auto read = ReadJournal(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(vmids(*read), (std::vector<int64_t>{102, 103, 104}));
  // The ".1" file holds two lines, the current file one.
  EXPECT_EQ(testing::ReadFile(dir / "changes.jsonl.1").size(), 2 * lineSize);
  EXPECT_EQ(testing::ReadFile(path).size(), lineSize);
}

// Two writers of one journal (the service and a -revert beside it): each
// keeps its file open, and follows the path when the other rotated it or it
// was removed.
TEST(Journal, WritersFollowThePathWhenAnotherRotatedIt) {
  testing::TempDir dir;
  const auto path = dir / "changes.jsonl";
  const size_t lineSize = EncodeJournalEntry(entry(100)).size() + 1;
  Journal service(path, 2 * lineSize), revert(path, 2 * lineSize);
  ASSERT_TRUE(service.Append(entry(100)));
  ASSERT_TRUE(revert.Append(entry(101)));
  // The file already holds 100 and 101, two full lines, so this append rotates first.
  ASSERT_TRUE(revert.Append(entry(102)));  // rotates: 100 101 | 102
  ASSERT_TRUE(service.Append(entry(103)));
  // The service's handle still points at the moved file; its append must reopen the path, so 103
  // lands after 102.
  EXPECT_EQ(testing::ReadFile(path).size(), 2 * lineSize);  // 102 103, not into the moved file
  auto before = ReadJournal(path);
  ASSERT_TRUE(before);
  // ReadJournal reads the ".1" file before the current one, giving the entries in the order they
  // were written.
  EXPECT_EQ(vmids(*before), (std::vector<int64_t>{100, 101, 102, 103}));
  std::filesystem::remove(path);
  std::filesystem::remove(dir / "changes.jsonl.1");
  // With both files removed, the service's append creates the file at the path again.
  ASSERT_TRUE(service.Append(entry(104)));

  auto read = ReadJournal(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(vmids(*read), (std::vector<int64_t>{104}));
}

TEST(Journal, AFileThatCannotBeWrittenIsAnError) {
  testing::TempDir dir;
  // A regular file sits where the journal's directory should be, so the directory cannot be made.
  testing::WriteFile(dir / "state", "a file, not a directory");
  Journal journal(dir / "state" / "changes.jsonl");
  auto appended = journal.Append(entry(100));
  ASSERT_FALSE(appended);
  // The message names the path that failed, after a space and followed by a colon.
  EXPECT_THAT(appended.error().Message(), HasSubstr(" " + (dir / "state").string() + ":"));
}

TEST(Journal, MissingFilesReadAsEmpty) {
  testing::TempDir dir;
  // Neither file exists; this is no error.
  auto read = ReadJournal(dir / "changes.jsonl");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->Entries.empty());
  EXPECT_TRUE(read->Unreadable.empty());
}

}  // namespace
}  // namespace korvane::watcher

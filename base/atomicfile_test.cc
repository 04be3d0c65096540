/*
 * Runs AtomicFile and WriteFileAtomically on real files and compares both the final file's content
 * and the listing of the whole directory, so a leftover temporary fails a case just as wrong
 * content does. Names are relative, so each case needs a working directory that starts empty. The
 * inner blocks matter: the destructor drops an uncommitted temporary, and the checks after a block
 * look at what it left.
 */
#include "base/atomicfile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "base/subprocess.h"
#include "tests/testutil.h"

namespace fs = std::filesystem;

namespace {

using testutil::Listing;
using testutil::Slurp;
using testutil::WriteResult;

using AtomicFileTest = testutil::InTempDir;

// The dot goes after the last slash: "lotto/riassunto.dat" splits into "lotto/" and
// "riassunto.dat". Without a slash the directory part is empty and the name starts with the dot.
TEST(AtomicFileNames, TemporaryIsAHiddenNameInTheSameDirectory) {
  const struct {
    const char* path;
    const char* temporary;
  } cases[] = {
      {"mediahsd.dat", ".mediahsd.dat.tmp"},
      {"lotto/riassunto.dat", "lotto/.riassunto.dat.tmp"},
      {"/tmp/a/grafico.png", "/tmp/a/.grafico.png.tmp"},
      {"./x", "./.x.tmp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AtomicFile::TemporaryName(c.path), c.temporary) << c.path;
  }
}

TEST_F(AtomicFileTest, CommitReplacesTheFileWhole) {
  WriteResult("media.dat", "old\n");
  {
    AtomicFile out("media.dat");
    ASSERT_TRUE(out.is_open());
    std::fputs("new\n", out.file());
    // Without this flush the text could still sit in the stdio buffer, and the temporary would
    // look empty below.
    std::fflush(out.file());
    // Until the commit, readers find the old file.
    EXPECT_EQ(Slurp("media.dat"), "old\n");
    EXPECT_EQ(Slurp(".media.dat.tmp"), "new\n");
    EXPECT_TRUE(out.Commit());
    EXPECT_TRUE(out.Commit());  // once is enough
  }
  EXPECT_EQ(Slurp("media.dat"), "new\n");
  EXPECT_EQ(Listing(), std::vector<std::string>{"media.dat"});

  // In another directory, named by its path; a file that did not exist.
  fs::create_directory("lotto");
  AtomicFile out("lotto/nuovo.dat");
  std::fputs("1\n", out.file());
  // Closed but not renamed: the content is complete, yet the final name does not exist. Commit()
  // then calls Close() again and gets the stored true.
  ASSERT_TRUE(out.Close());
  EXPECT_FALSE(out.is_open());
  EXPECT_FALSE(fs::exists("lotto/nuovo.dat"));
  EXPECT_TRUE(out.Commit());
  EXPECT_EQ(Slurp("lotto/nuovo.dat"), "1\n");
}

TEST_F(AtomicFileTest, WithoutCommitTheOldFileStays) {
  WriteResult("media.dat", "old\n");
  {
    AtomicFile out("media.dat");
    std::fputs("half", out.file());
  }
  {
    // After Close() the stream is gone; the destructor still removes the temporary because lock_
    // stays held until a commit or a discard.
    AtomicFile out("media.dat");
    std::fputs("closed, never renamed", out.file());
    EXPECT_TRUE(out.Close());
  }
  EXPECT_EQ(Slurp("media.dat"), "old\n");
  EXPECT_EQ(Listing(), std::vector<std::string>{"media.dat"});
}

TEST_F(AtomicFileTest, TemporaryLeftByAKilledWriterIsTakenOver) {
  WriteResult("media.dat", "old\n");
  // Longer than the new content on purpose: if taking over did not truncate, the tail of this text
  // would follow "new\n" in the final file.
  WriteResult(".media.dat.tmp", "a much longer half-written file of a killed run");
  AtomicFile out("media.dat");
  ASSERT_TRUE(out.is_open());
  std::fputs("new\n", out.file());
  ASSERT_TRUE(out.Commit());
  EXPECT_EQ(Slurp("media.dat"), "new\n");
  EXPECT_EQ(Listing(), std::vector<std::string>{"media.dat"});
}

TEST_F(AtomicFileTest, SecondWriterOfTheSameFileFailsWhileTheFirstWrites) {
  WriteResult("media.dat", "old\n");
  AtomicFile first("media.dat");
  ASSERT_TRUE(first.is_open());
  std::fputs("first\n", first.file());
  {
    // flock ties a lock to the open file, not to the process, so a second open in this same
    // process conflicts as one in another process would.
    AtomicFile second("media.dat");
    EXPECT_FALSE(second.is_open());
    // Close() finds no stream and returns false, so no rename is tried; one here would move the
    // first writer's temporary.
    EXPECT_FALSE(second.Commit());
  }
  // The second one left the first one's temporary alone.
  ASSERT_TRUE(first.Commit());
  EXPECT_EQ(Slurp("media.dat"), "first\n");
  // Once the first is done, the file can be replaced again.
  AtomicFile third("media.dat");
  std::fputs("third\n", third.file());
  ASSERT_TRUE(third.Commit());
  EXPECT_EQ(Slurp("media.dat"), "third\n");
}

TEST_F(AtomicFileTest, NamesThatCannotBeWrittenLeaveEverythingAsItWas) {
  // The final name taken by a directory: the rename fails.
  fs::create_directories("media.dat/occupato");
  {
    AtomicFile out("media.dat");
    ASSERT_TRUE(out.is_open());
    std::fputs("new\n", out.file());
    // A file cannot be renamed over a directory, so the failure comes only now, after the
    // temporary was opened and closed without trouble.
    EXPECT_FALSE(out.Commit());
  }
  EXPECT_EQ(Listing(), std::vector<std::string>{"media.dat/"});
  EXPECT_TRUE(fs::exists("media.dat/occupato"));

  // The temporary's name taken by a directory, or by a link: nothing is
  // created, nothing is followed.
  fs::create_directory(".altro.dat.tmp");
  fs::create_symlink("bersaglio", ".terzo.dat.tmp");
  // Three ways for the constructor's open to fail: a directory cannot be opened for writing,
  // O_NOFOLLOW refuses the link, and "manca" does not exist. lock_ stays -1, so Discard() leaves
  // the first two names in place.
  for (const char* name : {"altro.dat", "terzo.dat", "manca/x.dat"}) {
    SCOPED_TRACE(name);
    AtomicFile out(name);
    EXPECT_FALSE(out.is_open());
    EXPECT_EQ(out.file(), nullptr);
    EXPECT_FALSE(out.Close());
    EXPECT_FALSE(out.Commit());
  }
  EXPECT_EQ(Listing(),
            (std::vector<std::string>{".altro.dat.tmp/", ".terzo.dat.tmp", "media.dat/"}));
  EXPECT_FALSE(fs::exists("bersaglio"));
}

TEST_F(AtomicFileTest, WriteThatFailsPartWayLeavesTheOldFile) {
  // A file-size limit makes the writes past it fail, as a full disk would.
  // The writer runs in a child process, which the limit binds alone; its
  // exit status tells what Close() and Commit() answered.
  WriteResult("media.dat", "old\n");
  for (const size_t size : {size_t{10}, size_t{5000}, size_t{100000}}) {
    SCOPED_TRACE(size);
    int status = -1;
    std::string error;
    ASSERT_TRUE(RunInChild(
        [size] {
          // Past the limit the kernel sends SIGXFSZ, which by default ends the process. Ignored,
          // it lets the write fail with an error that AtomicFile can report.
          signal(SIGXFSZ, SIG_IGN);
          rlimit limit = {3000, 3000};
          if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 9;
          AtomicFile out("media.dat");
          const std::string text(size, 'x');
          std::fputs(text.c_str(), out.file());
          const bool closed = out.Close();
          const bool committed = out.Commit();
          // Both answers in one exit status: 3 when both succeeded, 0 when both failed, 2 for
          // closed but not renamed. The 9 above stays distinct from them.
          return (closed ? 2 : 0) + (committed ? 1 : 0);
        },
        ".", &status, &error))
        << error;
    if (size < 3000) {
      EXPECT_EQ(status, 3);
      EXPECT_EQ(Slurp("media.dat"), std::string(size, 'x'));
      WriteResult("media.dat", "old\n");
    } else {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(Slurp("media.dat"), "old\n");
    }
    EXPECT_EQ(Listing(), std::vector<std::string>{"media.dat"});
  }
}

TEST_F(AtomicFileTest, WriteFileAtomicallyGivesContentAndModeOrLeavesTheOldFile) {
  std::string error;
  ASSERT_TRUE(WriteFileAtomically("script", "#!/bin/sh\n", &error, 0755)) << error;
  EXPECT_EQ(Slurp("script"), "#!/bin/sh\n");
  // The temporary is created with at most 0666, which has no execute bits, so 0755 can only come
  // from SetMode().
  EXPECT_EQ(fs::status("script").permissions() & fs::perms::all,
            static_cast<fs::perms>(0755));
  ASSERT_TRUE(WriteFileAtomically("script", "two\n", &error, 0644)) << error;
  EXPECT_EQ(fs::status("script").permissions() & fs::perms::all,
            static_cast<fs::perms>(0644));
  fs::create_directory("taken");
  EXPECT_FALSE(WriteFileAtomically("taken", "x", &error));
  // The cleanup after the failed rename could change errno; Commit() restores the rename's value,
  // so the message still names the real cause.
  EXPECT_EQ(error, std::strerror(EISDIR));
  EXPECT_EQ(Listing(), (std::vector<std::string>{"script", "taken/"}));
}

}  // namespace

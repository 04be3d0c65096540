/*
 * Checks which names Open() accepts and what it says of the others, then how ReadPiece(),
 * ReadLine() and ReadAll() divide the same small file.
 */
#include "base/safefile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/testutil.h"

namespace {

namespace fs = std::filesystem;

TEST(SafeFile, OpensOnlyARegularFileWithinItsLimit) {
  testutil::TempDir dir;
  // Six bytes with the newlines, so the limits 6 and 5 below fall on either side of the bound.
  std::ofstream(dir / "plain") << "12\n34\n";
  std::ofstream(dir / "outside") << "secret\n";
  fs::create_symlink(dir / "outside", dir / "link");
  // A plain read-only open of a FIFO waits for a writer, and none comes here: a lost check could
  // show as a hang.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  fs::create_directory(dir / "folder");
  const struct {
    std::string path;
    uint64_t limit;
    const char* error;  // empty: opened
  } cases[] = {
      {dir / "plain", 6, ""},
      {dir / "plain", 5, "is larger than 5 bytes"},
      {dir / "link", 100, "is a symbolic link, not a regular file"},
      {dir / "fifo", 100, "is a FIFO, not a regular file"},
      {"/dev/zero", 100, "is a character device, not a regular file"},
      {dir / "folder", 100, "is a directory, not a regular file"},
      {dir / "missing", 100, "is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    SafeFile in;
    std::string error;
    // An empty message stands for success, and the next line then also requires that Open() left
    // error empty.
    EXPECT_EQ(in.Open(c.path, c.limit, &error), *c.error == '\0');
    EXPECT_EQ(error, c.error);
  }
}

// The lines that ReadLine gives with `max`, each with "\n" when it had a
// newline; "!" for a line longer than `max`, which ends the reading.
std::vector<std::string> Lines(const std::string& path, size_t max) {
  SafeFile in;
  std::string error;
  EXPECT_TRUE(in.Open(path, 100, &error)) << error;
  std::vector<std::string> lines;
  std::string line;
  bool newline = false;
  bool too_long = false;
  while (in.ReadLine(&line, max, &newline, &too_long)) {
    lines.push_back(line + (newline ? "\n" : ""));
  }
  // ReadLine() returns false both at the end and for a long line; only too_long tells them apart.
  if (too_long) lines.push_back("!");
  return lines;
}

TEST(SafeFile, ReadsInPiecesLikeFgetsAndInLines) {
  testutil::TempDir dir;
  std::ofstream(dir / "f") << "abcdef\n\nxy\nlast";
  {
    SafeFile in;
    std::string error;
    ASSERT_TRUE(in.Open(dir / "f", 100, &error));
    std::vector<std::string> pieces;
    // The second piece stops at its newline after three bytes, although max allows a fourth.
    for (std::string piece; in.ReadPiece(&piece, 4);) pieces.push_back(piece);
    EXPECT_EQ(pieces, (std::vector<std::string>{"abcd", "ef\n", "\n", "xy\n", "last"}));
    EXPECT_FALSE(in.failed());
  }
  EXPECT_EQ(Lines(dir / "f", 6),
            (std::vector<std::string>{"abcdef\n", "\n", "xy\n", "last"}));
  // The first line has six bytes without its newline, so 5 stops the reading there and no later
  // line is given.
  EXPECT_EQ(Lines(dir / "f", 5), std::vector<std::string>{"!"});
  SafeFile in;
  std::string error;
  ASSERT_TRUE(in.Open(dir / "f", 100, &error));
  std::string all;
  // Nothing was read from this object before, so the rest is the whole file, with its empty line
  // and no newline added at the end.
  ASSERT_TRUE(in.ReadAll(&all));
  EXPECT_EQ(all, "abcdef\n\nxy\nlast");
}

}  // namespace

#include "campagna/sweep.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace {

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The canonical strings of the configurations a command line expands to,
// separated by "; ".
std::string Expand(const std::string& args) {
  std::string error;
  const auto configurations = ExpandSweep(Words(args), &error);
  if (!configurations) return "error: " + error;
  std::string text;
  for (const Configuration& c : *configurations) {
    if (!text.empty()) text += "; ";
    text += c.Options();
  }
  return text;
}

TEST(ExpandSweep, ListsExpandToTheirProductFirstOptionOutermost) {
  const struct {
    const char* args;
    const char* expected;
  } cases[] = {
      {"", "-n 16 -r 1"},
      {"-n 1024,4096 -r 8,64",
       "-n 1024 -r 8; -n 1024 -r 64; -n 4096 -r 8; -n 4096 -r 64"},
      {"-r 8,64 -n 1024,4096",
       "-n 1024 -r 8; -n 4096 -r 8; -n 1024 -r 64; -n 4096 -r 64"},
      // Both values of -x may be lists.
      {"-n 20 -x 1,2 3,4",
       "-n 20 -r 1 -x 1 3; -n 20 -r 1 -x 1 4; -n 20 -r 1 -x 2 3; -n 20 -r 1 -x 2 4"},
      {"-a hsd,lkh,both -n 8", "-n 8 -r 1 -a hsd; -n 8 -r 1 -a lkh; -n 8 -r 1"},
      // Options apply left to right, as the simulator reads them.
      {"-r 2 -rh 5", "-n 16 -rh 5 -rl 2"},
      {"-rh 5 -r 2", "-n 16 -r 2"},
      {"-rh 8 -rl 8 -n 1024", "-n 1024 -r 8"},
      // One scheme: both batches are that scheme's.
      {"-a lkh -rh 5 -rl 2", "-n 16 -r 2 -a lkh"},
      {"-a hsd -rh 5 -rl 2", "-n 16 -r 5 -a hsd"},
      // The target is what the run revokes: -t 1 and -t past the users are
      // no -t; with joins every leaf can be revoked.
      {"-n 64 -t 1,8,64,100", "-n 64 -r 1; -n 64 -r 1 -t 8"},
      {"-n 20 -t 25,40 -x 1 2", "-n 20 -r 1 -t 25 -x 1 2; -n 20 -r 1 -x 1 2"},
      // Defaults spelt out are the defaults; joins off leave no minimum.
      {"-n 16 -f 3 -p 1 -a both -x 4 0 -func u", "-n 16 -r 1"},
      {"-f 2,4 -p 2", "-n 16 -r 1 -f 2 -p 2; -n 16 -r 1 -f 4 -p 2"},
      // A list that repeats a value, or settings that meet again, give
      // each configuration once.
      {"-n 8,8,16", "-n 8 -r 1; -n 16 -r 1"},
      {"-n +32 -n 16,32", "-n 16 -r 1; -n 32 -r 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Expand(c.args), c.expected);
  }
}

TEST(ExpandSweep, RefusesWhatTheSimulatorWouldRefuseOrCannotBeSwept) {
  const struct {
    const char* args;
    const char* message;
  } cases[] = {
      {"-n 16,,32", "malformed list for -n: \"16,,32\""},
      {"-n 16,", "malformed list for -n"},
      {"-n ,16", "malformed list for -n"},
      {"-x 1, 3", "malformed list for -x"},
      {"-a hsd,", "malformed list for -a"},
      {"-n 12abc", "value not a number for -n: \"12abc\""},
      {"-r 8,x", "value not a number for -r: \"x\""},
      {"-n 99999999999", "value not allowed for -n"},
      {"-n 0", "value not allowed for -n: 0"},
      {"-n 1073741825", "value not allowed for -n"},
      {"-f 1", "value not allowed for -f: 1 (a node has at least 2 children)"},
      {"-p 0", "value not allowed for -p"},
      {"-r 0", "value not allowed for -r"},
      {"-rl -1", "value not allowed for -rl"},
      {"-t 0", "value not allowed for -t"},
      {"-x -1 3", "value not allowed for -x"},
      {"-a all", "value not allowed for -a: \"all\""},
      {"-func e", "value not allowed for -func"},
      {"-s 5", "the option -s cannot be given"},
      {"-v", "the option -v cannot be given"},
      {"-n 16 -h", "the option -h cannot be given"},
      {"-rx 3", "unknown option of the simulator: \"-rx\""},
      {"16", "unknown option of the simulator: \"16\""},
      {"-n", "-n wants a value"},
      {"-x 1", "-x wants 2 values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string result = Expand(c.args);
    EXPECT_EQ(result.rfind("error: ", 0), 0u) << result;
    EXPECT_NE(result.find(c.message), std::string::npos) << result;
  }
  // Lists of 1000 and 1001 values: more configurations than a campaign takes.
  std::string users = "1";
  for (int v = 2; v <= 1000; ++v) {
    users += ',';
    users += std::to_string(v);
  }
  EXPECT_EQ(Expand("-n " + users + " -r " + users + ",1001"),
            "error: the lists give more than 1000000 configurations");
}

// The canonical string of any configuration reads back as that same
// configuration, and with a seed stays within the simulator's 17 arguments.
TEST(ExpandSweep, CanonicalOptionsReadBackAsTheSameConfiguration) {
  std::mt19937 random(7);
  auto pick = [&random](std::initializer_list<const char*> values) {
    std::uniform_int_distribution<size_t> d(0, values.size() - 1);
    return std::string(values.begin()[d(random)]);
  };
  for (int i = 0; i < 500; ++i) {
    std::vector<std::vector<std::string>> options;
    auto maybe = [&](std::vector<std::string> option) {
      if (random() % 2) options.push_back(std::move(option));
    };
    maybe({"-n", pick({"1", "2", "5", "16", "17", "1024", "1073741824"})});
    maybe({"-r", pick({"1", "3", "8"})});
    maybe({"-rh", pick({"1", "4", "9"})});
    maybe({"-rl", pick({"2", "4"})});
    maybe({"-t", pick({"1", "2", "7", "2000000000"})});
    maybe({"-f", pick({"2", "3", "5"})});
    maybe({"-p", pick({"1", "2"})});
    maybe({"-a", pick({"hsd", "lkh", "both"})});
    maybe({"-x", pick({"0", "1", "6"}), pick({"0", "2", "4"})});
    std::shuffle(options.begin(), options.end(), random);
    std::vector<std::string> args;
    for (const auto& option : options)
      args.insert(args.end(), option.begin(), option.end());
    std::string error;
    const auto configurations = ExpandSweep(args, &error);
    ASSERT_TRUE(configurations) << error;
    ASSERT_EQ(configurations->size(), 1u);
    const Configuration& c = configurations->front();
    SCOPED_TRACE(c.Options());
    EXPECT_LE(c.Arguments().size() + 2, 17u);
    const auto again = ExpandSweep(c.Arguments(), &error);
    ASSERT_TRUE(again) << error;
    ASSERT_EQ(again->size(), 1u);
    EXPECT_EQ(again->front(), c);
  }
}

}  // namespace

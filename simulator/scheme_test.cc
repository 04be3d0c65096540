#include "simulator/scheme.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "simulator/key.h"
#include "simulator/main.h"
#include "simulator/riassunto.h"
#include "tests/testutil.h"

namespace {

// The plainest scheme there is: no key tree.  Every round the group key is
// renewed and sent to each enabled user alone, one message per user (with or
// without balancing: there is nothing to balance).
class UnicastScheme : public Scheme {
 public:
  const char* name() const override { return "UNI"; }
  bool Runs(const enviroment& /*ambiente*/) const override { return true; }
  const char* count_file() const override { return "uni.dat"; }
  const char* bil_file() const override { return "bil_uni.dat"; }
  std::vector<std::string> files() const override { return {"uni.dat", "bil_uni.dat"}; }
  UserArray& users(RunContext& /*run*/) override { return users_; }
  int32_t batch(const enviroment& ambiente) const override {
    return std::min(ambiente.lotto_hsd, ambiente.lotto_lkh);
  }

  void Allocate(RunContext& run) override {
    users_.Reset(static_cast<size_t>(run.alberosd->numerofoglie));
  }
  bool Init(RunContext& /*run*/) override { return true; }

  bool Due(const RunContext& /*run*/) const override { return true; }
  bool Update(RunContext& run, std::FILE* /*out*/, RekeyCounts* counts,
              std::string* /*cause*/) override {
    const int32_t n = run.alberosd->numerofoglie;
    users_.Withdraw(key_, 0, n);
    GetNewKey(key_);
    UserArray::Delivery delivery(users_, key_);
    int64_t sent = 0;
    for (int32_t u = 0; u < n; ++u) {
      users_[u].revocato = run.alberosd->albero[u].revocato;
      if (users_[u].revocato == 0) {
        delivery.Add(u);
        ++sent;
      }
    }
    delivery.Serve();
    *counts = {sent, sent};
    return true;
  }
  std::string UpdateFailed(const RunContext& /*run*/) const override {
    return "unicast: impossibile salvare\n";
  }
  void ReportCount(RunContext& run, int64_t count) override {
    std::fprintf(run.out, "%lld\t", static_cast<long long>(count));
  }
  const char* check_step() const override { return "verifica unicast"; }
  chiave SessionKey() const override { return key_; }
  void ReportFault(RunContext& /*run*/, int32_t u, std::FILE* out) override {
    std::fprintf(out, "utente %d\n", u);
  }

 private:
  UserArray users_;
  chiave key_{};
};

// What an in-process run leaves: status, standard output, every file.
struct Ending {
  int status = -1;
  std::string out;
  std::map<std::string, std::string> files;
};

Ending RunWith(std::vector<std::string> args, const std::function<Schemes()>& make,
           int threads = 1) {
  args.insert(args.begin(), "progetto");
  testutil::Argv argv(std::move(args));
  testutil::Capture out;
  RunOptions options;
  options.threads = threads;
  Ending ending;
  ending.status =
      RunSimulator(argv.argc(), argv.argv(), out.file(), nullptr, nullptr, options, make);
  ending.out = out.str();
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    const std::string name = entry.path().filename().string();
    ending.files[name] = testutil::Slurp(name);
  }
  return ending;
}

Schemes WithUnicast() {
  Schemes schemes = BuiltInSchemes();
  schemes.push_back(std::make_unique<UnicastScheme>());
  return schemes;
}

Schemes UnicastAlone() {
  Schemes schemes;
  schemes.push_back(std::make_unique<UnicastScheme>());
  return schemes;
}

std::vector<std::string> Split(const std::string& text, char end) {
  std::vector<std::string> pieces;
  std::stringstream in(text);
  for (std::string piece; std::getline(in, piece, end);) pieces.push_back(piece);
  return pieces;
}

using ThirdScheme = testutil::InTempDir;

// A third scheme beside HSD and Classic LKH: its lines follow theirs in each
// round, its columns follow theirs in the summary and its totals theirs, and
// nothing of theirs changes.
TEST_F(ThirdScheme, RunsThroughTheRoundLoopAndTheSummaries) {
  const std::vector<std::string> args = {"-n", "64", "-r", "4", "-s", "5"};
  const Ending two = RunWith(args, BuiltInSchemes);
  const Ending three = RunWith(args, WithUnicast);
  ASSERT_EQ(two.status, 0) << two.out;
  ASSERT_EQ(three.status, 0) << three.out;

  // One round every 4 revocations: the users left enabled get the key.
  std::vector<std::string> counts;
  for (int enabled = 60; enabled >= 0; enabled -= 4) {
    counts.push_back(std::to_string(enabled));
  }
  EXPECT_EQ(Split(three.files.at("uni.dat"), '\n'), counts);
  EXPECT_EQ(three.files.at("bil_uni.dat"), three.files.at("uni.dat"));

  // Progress lines: the third count after the other two.
  const std::vector<std::string> rounds_two = Split(two.out, '\r');
  const std::vector<std::string> rounds_three = Split(three.out, '\r');
  ASSERT_EQ(rounds_three.size(), rounds_two.size());
  for (size_t k = 0; k < counts.size(); ++k) {
    EXPECT_EQ(rounds_three[k], rounds_two[k] + counts[k] + "\t");
  }
  EXPECT_EQ(rounds_three.back(), rounds_two.back());  // the final "\n"

  // Summary rows: the ten columns, then the third scheme's two.
  const std::vector<std::string> rows_two = Split(two.files.at("riassunto.dat"), '\n');
  const std::vector<std::string> rows_three =
      Split(three.files.at("riassunto.dat"), '\n');
  ASSERT_EQ(rows_three.size(), rows_two.size());
  for (size_t k = 0; k < counts.size(); ++k) {
    EXPECT_EQ(rows_three[k], rows_two[k] + counts[k] + "\t" + counts[k] + "\t");
  }

  // Totals: the third scheme's two lines after the four.
  int64_t sum = 0;
  for (const std::string& c : counts) sum += std::stoll(c);
  EXPECT_EQ(three.files.at("totale.dat"),
            two.files.at("totale.dat") +
                "UNI\tTotale messaggi senza bilanciamento: " + std::to_string(sum) +
                "\nUNI\tTotale messaggi con bilanciamento: " + std::to_string(2 * sum) +
                "\n");

  // Every other file as without it.
  std::map<std::string, std::string> others = three.files;
  for (const char* name : {"uni.dat", "bil_uni.dat", "riassunto.dat", "totale.dat"}) {
    others.erase(name);
  }
  std::map<std::string, std::string> before = two.files;
  before.erase("riassunto.dat");
  before.erase("totale.dat");
  EXPECT_EQ(others, before);
}

// Alone, with joins: the loop needs neither HSD nor Classic LKH, and the
// users a join admits get the key from the next round on (the session-key
// check of every round would end the run otherwise).
TEST_F(ThirdScheme, RunsAloneWithJoins) {
  const Ending alone = RunWith({"-n", "40", "-r", "3", "-x", "1", "4", "-s", "7"}, UnicastAlone);
  ASSERT_EQ(alone.status, 0) << alone.out;
  const std::vector<std::string> rounds = Split(alone.files.at("nrevocati.dat"), '\n');
  const std::vector<std::string> sent = Split(alone.files.at("uni.dat"), '\n');
  ASSERT_EQ(sent.size(), rounds.size());
  for (size_t k = 0; k < rounds.size(); ++k) {
    // 64 leaves; nrevocati.dat counts the leaves revoked or not yet admitted.
    EXPECT_EQ(std::stoll(sent[k]), 64 - std::stoll(rounds[k])) << "round " << k;
  }
  const std::vector<std::string> rows = Split(alone.files.at("riassunto.dat"), '\n');
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0], rounds[0] + "\t" + Split(alone.files.at("revocati.dat"), '\n')[0] +
                         "\t" + sent[0] + "\t" + sent[0] + "\t");
  EXPECT_EQ(Split(alone.files.at("totale.dat"), '\n').size(), 2u);
  for (const char* name : {"hsd.dat", "lkh.dat", "bil_hsd.dat", "subset.dat"}) {
    EXPECT_EQ(alone.files.count(name), 0u) << name;
  }
}

// The two-thread round with another scheme in front of Classic LKH gives
// what one thread gives.
TEST_F(ThirdScheme, RunsInFrontOfClassicLkhOnTwoThreads) {
  auto unicast_and_lkh = [] {
    Schemes schemes = UnicastAlone();
    schemes.push_back(std::move(BuiltInSchemes()[1]));
    return schemes;
  };
  const std::vector<std::string> args = {"-n", "8192", "-t", "40", "-r", "8", "-s", "3"};
  const Ending one = RunWith(args, unicast_and_lkh, 1);
  const Ending two = RunWith(args, unicast_and_lkh, 2);
  ASSERT_EQ(one.status, 0) << one.out;
  EXPECT_EQ(two.status, one.status);
  EXPECT_EQ(two.out, one.out);
  EXPECT_EQ(two.files, one.files);
  EXPECT_EQ(Split(one.files.at("uni.dat"), '\n').front(), "8184");
}

}  // namespace

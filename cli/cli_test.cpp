// Black-box runs of the built vantorelm-cli against the fake service program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/cli_test_util.h"

namespace vantorelm::cli::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Lines of a text that carry an error mark: the "❌ " prefix or a log line at
// error level.
std::vector<std::string> ErrorLines(const std::string& text) {
  // A line that carries both marks is kept once, and a mark counts wherever it stands in the line.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find("❌") != std::string::npos || line.find("level=ERROR") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// With no data folder or environment flags added, the argument list is the program path alone,
// which is what makes this a run without a subcommand.
TEST(CliParserTest, NoSubcommandPrintsHelpAndExitsZero) {
  TempDir work;
  CliRun r = RunCli(work.path, {}, /*with_dir=*/false);
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("vantorelm-cli gives you command line access to your vantorelm account"));
  EXPECT_THAT(r.out, HasSubstr("fetch-thumbnails"));
  EXPECT_EQ(r.err, "");
  // Printing help builds nothing.
  EXPECT_FALSE(fs::exists(work.path / "data"));
}

TEST(CliParserTest, UnknownCommandOrFlagExitsOneWithTheErrorOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string expect;
  };
  // The cases cover an unknown command, an unknown flag before and after a command, a flag without
  // its value, a word where a number belongs, and a short form that does not exist. `expect` is
  // the part of the input the message has to name.
  const std::vector<Case> cases = {
      {{"bogus"}, "bogus"},
      {{"--bogus"}, "--bogus"},
      {{"sync", "--nope"}, "--nope"},
      {{"login", "--username"}, "username"},
      {{"--worker", "many", "sync"}, "many"},
      {{"-q"}, "-q"},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so that a data folder left by one case can't fail the check of
    // the next.
    TempDir work;
    CliRun r = RunCli(work.path, c.args);
    SCOPED_TRACE(c.args.front());
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.expect));
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(work.path / "data"));
  }
}

TEST(CliParserTest, PersistentFlagsAreAcceptedAfterTheCommand) {
  TempDir work;
  // The parser takes the flag; the command then has nothing to work on.
  CliRun r = RunCli(work.path, {"sync", "add-directory", "--quiet"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  // The complaint about the missing path, compared in full, shows that the trailing flag was
  // parsed: a rejected flag would be named here instead.
  EXPECT_EQ(r.err, "❌ Please provide a directory path\nUsage: vantorelm-cli sync add-directory [OPTIONS] <path>\n");
}

TEST(CliParserTest, InvalidEnvironmentEndsBeforeAnyCommandWork) {
  TempDir work;
  // The flags are spelled out because RunCli would otherwise add a valid `--environment LOCAL`.
  // The lower-case name is refused, so the match is case-sensitive.
  CliRun r = RunCli(work.path,
                    {"--directory", (work.path / "data").string(), "--environment", "local", "fetch-thumbnails", "150sq"},
                    false);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("invalid environment: local"));
  EXPECT_THAT(r.out, Not(HasSubstr("Please provide")));
}

// gtest builds the fixture anew for each test, so each one starts with an empty folder and its own
// fake. Building it can take minutes while another process holds the port.
class LocalServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake_.ready()) << "fake service did not start on port 8383"; }
  fs::path Data() const { return work_.path / "data"; }

  // The qualified name is needed: a plain `LoginThroughForm` would find this member. A fatal
  // assertion inside returns from the helper alone, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE.
  void LoginThroughForm() { testing::LoginThroughForm(work_.path, Data()); }

  // Keep this order: `fake_` takes its state folder from `work_`, and since members are destroyed
  // in reverse, the fake has ended before its folder is removed.
  TempDir work_;
  FakeProcess fake_{work_.path / "fake"};
};

TEST_F(LocalServiceTest, FirstStartOfANewDataFolderPrintsNoErrorLines) {
  CliRun r = RunCli(work_.path, {"--loglevel", "info", "add", "--dir", "/tmp"});
  EXPECT_EQ(r.status, 1);
  // The refusal expected from this command goes to standard error, so an error mark on standard
  // output could come only from setting up the new folder.
  EXPECT_THAT(ErrorLines(r.out), ::testing::IsEmpty()) << r.out;
  EXPECT_EQ(r.err, "❌ you must be logged in, please use vantorelm login\n");
  EXPECT_TRUE(fs::exists(Data() / "data.sqlite"));
}

TEST_F(LocalServiceTest, LoginFormLogsInAndRegistersTheLibraryFolder) {
  Terminal term(work_.path, 120, 40,
                {kCli, "--directory", Data().string(), "--environment", "LOCAL", "login", "--username", kEmail});
  ASSERT_TRUE(term.WaitFor("vantorelm Login")) << term.Screen();
  std::string screen = term.Screen();
  for (const char* label : {"E-Mail", "Password", "2FA Code", "Login", "Cancel", "vantorelm-cli "}) {
    EXPECT_THAT(screen, HasSubstr(label));
  }
  EXPECT_THAT(screen, HasSubstr(kEmail));  // pre-filled from --username
  // The focus starts on the e-mail field even when it is pre-filled, so one Tab reaches the
  // password.
  term.Keys({"Tab"});
  term.Type(kPassword);
  const std::string stars(std::string(kPassword).size(), '*');
  // One star per character, 18 here. Waiting for the full row also makes sure that the whole
  // password has arrived before the focus moves on.
  ASSERT_TRUE(term.WaitFor(stars)) << term.Screen();
  EXPECT_THAT(term.Screen(), Not(HasSubstr(kPassword)));
  // From the password, the first Tab goes to the 2FA code, left empty, and the second to the Login
  // button.
  term.Keys({"Tab", "Tab", "Enter"});
  ASSERT_EQ(term.WaitExit(), 0) << term.Screen();
  // The exit status reaches its file apart from the drawing of the pane, so the text is waited for
  // even though the command has ended.
  ASSERT_TRUE(term.WaitFor("Login successful")) << term.Screen();
  EXPECT_THAT(term.Screen(), Not(HasSubstr(kPassword)));
  EXPECT_TRUE(fs::is_directory(Data() / "library"));

  // The library folder is registered: removing it is reported.
  const std::string library = (Data() / "library").string();
  // This is a separate process, so it can find the folder only if the login stored the
  // registration on disk.
  CliRun removed = RunCli(work_.path, {"sync", "remove-directory", library});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Directory " + library + " removed successfully from scan\n\n");
}

TEST_F(LocalServiceTest, LoginFormCancelLeavesWithoutOutput) {
  Terminal term(work_.path, 80, 30, {kCli, "--directory", Data().string(), "--environment", "LOCAL", "login"});
  ASSERT_TRUE(term.WaitFor("vantorelm Login")) << term.Screen();
  term.Type("someone@example.org");
  term.Keys({"Tab"});
  term.Type("whatever");
  // One Tab more than for Login: 2FA code, Login, Cancel.
  term.Keys({"Tab", "Tab", "Tab", "Enter"});
  ASSERT_EQ(term.WaitExit(), 0) << term.Screen();
  std::string screen = term.Screen();
  // Only blank lines remain: the form is gone and nothing was printed.
  EXPECT_EQ(screen.find_first_not_of(" \n"), std::string::npos) << screen;
  // The data folder is made at the start, the library folder only by a login that succeeds.
  EXPECT_FALSE(fs::exists(Data() / "library"));
  EXPECT_EQ(fs::exists(Data()), true);
}

TEST_F(LocalServiceTest, LoginFormSpansTheWidthBelowOneHundredCells) {
  struct Case {
    int width;
    size_t box_column;  // where the form's border starts
  };
  for (const Case c : {Case{99, 0}, Case{100, 20}}) {
    SCOPED_TRACE(c.width);
    // The status file lies in this folder. With a shared one, WaitExit would read the first run's
    // status and return before the second program has ended.
    TempDir run;
    Terminal term(run.path, c.width, 30,
                  {kCli, "--directory", (run.path / "data").string(), "--environment", "LOCAL", "login"});
    ASSERT_TRUE(term.WaitFor("vantorelm Login")) << term.Screen();
    std::istringstream lines(term.Screen());
    std::string top;
    for (std::string line; std::getline(lines, line);) {
      // The title is part of the form's top border, so this line also holds the corner.
      if (line.find("vantorelm Login") != std::string::npos) top = line;
    }
    // `find` counts bytes, which equals cells here because only blanks stand before the corner. A
    // missing corner gives npos and matches neither width.
    EXPECT_EQ(top.find("┌"), c.box_column) << top;
    term.Keys({"C-c"});
    // The form takes Ctrl-C as a key and leaves normally; death by SIGINT would show as 130 (128 +
    // 2).
    EXPECT_EQ(term.WaitExit(), 0);
  }
}

TEST_F(LocalServiceTest, LoginWithAWrongPasswordFails) {
  Terminal term(work_.path, 120, 40,
                {kCli, "--directory", Data().string(), "--environment", "LOCAL", "login", "--username", kEmail});
  ASSERT_TRUE(term.WaitFor("vantorelm Login")) << term.Screen();
  term.Keys({"Tab"});
  term.Type("not the password");
  term.Keys({"Tab", "Tab", "Enter"});
  ASSERT_EQ(term.WaitExit(), 1) << term.Screen();
  ASSERT_TRUE(term.WaitFor("❌ invalid e-mail or password: login.invalid_credentials")) << term.Screen();
  EXPECT_THAT(term.Screen(), Not(HasSubstr("not the password")));
  // The refusal is told once, in the program's words, not as log lines.
  EXPECT_THAT(term.Screen(), Not(HasSubstr("level=ERROR")));
  EXPECT_FALSE(fs::exists(Data() / "library"));
}

TEST_F(LocalServiceTest, LoginWithoutATerminalFailsPlainly) {
  // RunCli gives the child /dev/null as input and files as output, so there is no terminal to draw
  // on.
  CliRun r = RunCli(work_.path, {"login"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "❌ the login screen needs a terminal\n");
  EXPECT_FALSE(fs::exists(Data() / "library"));
}

TEST_F(LocalServiceTest, LoggedInLoginGreetsAndQuietHidesOnlyInfoLines) {
  ASSERT_NO_FATAL_FAILURE(LoginThroughForm());

  CliRun greet = RunCli(work_.path, {"login", "--username", "other@example.org"});
  EXPECT_EQ(greet.status, 0);
  // The stored session wins over `--username`: the greeting names the account that is logged in,
  // not the address given.
  EXPECT_EQ(greet.out, std::string("Hi Ada, you already logged in with email ") + kEmail + "\n\n");

  CliRun quiet = RunCli(work_.path, {"--quiet", "login"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");

  // A file given to add-directory is not registered: a failed step, which
  // --quiet does not hide.
  const fs::path file = work_.path / "file.txt";
  // The temporary stream closes at the end of this statement, so the file exists before the
  // program looks at it.
  std::ofstream(file) << "x";
  CliRun hidden = RunCli(work_.path, {"--quiet", "sync", "add-directory", file.string()});
  EXPECT_EQ(hidden.out, "");
  EXPECT_EQ(hidden.err, "❌ Path " + file.string() + " is not a directory\n");
  EXPECT_EQ(hidden.status, 1);

  // Error lines and printed lines stay under --quiet.
  CliRun fatal = RunCli(work_.path, {"--quiet", "add", "--dir", "relative/photos"});
  EXPECT_EQ(fatal.status, 1);
  EXPECT_EQ(fatal.err, "❌ dir must be an absolute path\n");
  const fs::path folder = work_.path / "photos";
  fs::create_directories(folder);
  // An empty folder is registered; nothing failed.
  CliRun printed = RunCli(work_.path, {"--quiet", "sync", "add-directory", folder.string()});
  EXPECT_EQ(printed.status, 0);
  EXPECT_EQ(printed.err, "");
  // This confirmation is printed output rather than an info line like the greeting, so `--quiet`
  // leaves it in place.
  EXPECT_EQ(printed.out, "Directory " + folder.string() + " added successfully to scan\n\n");

  // A representation the cache doesn't know fails the command.
  CliRun reps = RunCli(work_.path, {"--quiet", "fetch-thumbnails", "tiny"});
  EXPECT_EQ(reps.status, 1);
  EXPECT_EQ(reps.err, "❌ invalid rep value: tiny\n");
  CliRun none = RunCli(work_.path, {"--quiet", "fetch-thumbnails", "150sq"});
  // A known representation with no media to fetch is a success, which puts the failure above down
  // to the name `tiny`.
  EXPECT_EQ(none.status, 0) << none.err;
}

}  // namespace
}  // namespace vantorelm::cli::testing


// The update folder's files: their exact texts, their readers' tolerance and
// refusals, the crash-safe writer and the clearing of packages.
#include "brindlet_update/files.hpp"

#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>

namespace {

using namespace brindlet_update;
using update_test::put;
using update_test::Scratch;
using update_test::slurp;
namespace fs = std::filesystem;

// Two characters plus 62 make 64, the length of a SHA-256 in hex. The records carry it as plain
// text: it is not the hash of the package written further down, so a staged record that reads back
// there shows that reading does not compare hashes.
const std::string digest = "3a" + std::string(62, 'b');

// Each call builds a new plan, so a test may change its own without touching another's. The notes
// hold quotes and a line break to force escaping, the host has an environment pair and the shell
// has none, so a filled and an empty list both appear. The golden text and the array of eight
// below spell these values out by hand and must change with them.
Plan a_plan() {
  return Plan{"0.3.8",
              "0.3.9",
              "Faster \"pictures\".\nFewer stalls.",
              "/data/host/updates/0.3.9.zip",
              digest,
              "/Apps/Brindlet.app",
              "/data/host",
              Program{"/Apps/Brindlet.app/brindlet", {"--page-port", "0"}, {{"BRINDLET_DATA_DIR", "/data"}}},
              Program{"/Apps/Brindlet.app/brindlet-shell", {"--login"}, {}}};
}

TEST(UpdateFiles, OutcomeWordsInTheirOrderAndBack) {
  // A word's place in this list is the number of its enumerator: "trying" is 0, "busy" is 3 and
  // "failed" is 8. Reordering either side breaks the casts below, and a new outcome is covered
  // once its word is added here.
  const std::vector<std::string_view> words = {"trying",       "updated",     "did_not_start",
                                               "busy",         "no_write",    "translocated",
                                               "bad_package", "no_space",    "failed"};
  for (std::size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(outcome_word(static_cast<Outcome>(i)), words[i]);
    EXPECT_EQ(outcome_of_word(words[i]), static_cast<Outcome>(i));
  }
  // Near misses: a capital, a trailing blank and a hyphen for the underscore. The match is exact,
  // with no trimming or folding of case.
  for (std::string_view other : {"", "Trying", "failed ", "no-space", "done"}) {
    EXPECT_EQ(outcome_of_word(other), std::nullopt) << other;
  }
}

TEST(UpdateFiles, GoldenTextsOfTheThreeRecords) {
  // Keys come in a fixed order with two blanks of indentation, and no line break follows the
  // closing brace.
  EXPECT_EQ(last_text(Last{"0.3.8", "0.3.9", Outcome::did_not_start, "Fixes."}),
            "{\n"
            "  \"from\": \"0.3.8\",\n"
            "  \"to\": \"0.3.9\",\n"
            "  \"outcome\": \"did_not_start\",\n"
            "  \"notes\": \"Fixes.\"\n"
            "}");
  // The size is 2^64 - 1, the largest unsigned 64-bit number. It must come out digit for digit,
  // which a signed number or a double on the way could not do.
  EXPECT_EQ(staged_text(Staged{"0.3.9", "Fixes.", "0.3.9.zip", digest, 18446744073709551615u, true}),
            "{\n"
            "  \"version\": \"0.3.9\",\n"
            "  \"notes\": \"Fixes.\",\n"
            "  \"file\": \"0.3.9.zip\",\n"
            "  \"sha256\": \"" + digest + "\",\n"
            "  \"size\": 18446744073709551615,\n"
            "  \"others_need_it\": true\n"
            "}");
  // The text comes wrapped in a result, since a plan can hold bytes that JSON cannot carry. Each
  // program is an object of its own, an environment entry is an array of name and value, and an
  // empty list stays on one line as [].
  EXPECT_EQ(plan_text(a_plan()).value(),
            "{\n"
            "  \"from\": \"0.3.8\",\n"
            "  \"to\": \"0.3.9\",\n"
            "  \"notes\": \"Faster \\\"pictures\\\".\\nFewer stalls.\",\n"
            "  \"package\": \"/data/host/updates/0.3.9.zip\",\n"
            "  \"sha256\": \"" + digest + "\",\n"
            "  \"install\": \"/Apps/Brindlet.app\",\n"
            "  \"host_data\": \"/data/host\",\n"
            "  \"host\": {\n"
            "    \"path\": \"/Apps/Brindlet.app/brindlet\",\n"
            "    \"args\": [\n"
            "      \"--page-port\",\n"
            "      \"0\"\n"
            "    ],\n"
            "    \"env\": [\n"
            "      [\n"
            "        \"BRINDLET_DATA_DIR\",\n"
            "        \"/data\"\n"
            "      ]\n"
            "    ]\n"
            "  },\n"
            "  \"shell\": {\n"
            "    \"path\": \"/Apps/Brindlet.app/brindlet-shell\",\n"
            "    \"args\": [\n"
            "      \"--login\"\n"
            "    ],\n"
            "    \"env\": []\n"
            "  }\n"
            "}");
  auto no_shell = a_plan();
  no_shell.shell.reset();
  // Without a shell the key is still written, as null, and stays the last one in the object.
  EXPECT_TRUE(plan_text(no_shell).value().ends_with(",\n  \"shell\": null\n}"));
}

TEST(UpdateFiles, EveryRecordReadsBackInBothForms) {
  const Last last{"0.3.8", "0.3.9", Outcome::failed, "n"};
  EXPECT_EQ(parse_last(last_text(last)), last);
  // The array form has no keys, so position alone says which value is which: from, to, outcome,
  // notes. Blanks, tabs and line ends around the record are allowed.
  EXPECT_EQ(parse_last(" [\"0.3.8\", \"0.3.9\", \"failed\", \"n\"]\r\n\t"), last);
  // In the object form the order of the keys is free and an unknown key such as "extra" is passed
  // over.
  EXPECT_EQ(parse_last(R"({"notes": "n", "extra": [1], "outcome": "failed", "to": "0.3.9", "from": "0.3.8"})"), last);

  const auto plan = a_plan();
  EXPECT_EQ(parse_plan(plan_text(plan).value()), plan);
  const Staged staged{"0.3.9", "", "0.3.9.zip", digest, 100, false};
  EXPECT_EQ(parse_staged(staged_text(staged)), staged);
  // The raw string is closed and reopened around digest to splice it in. The six values stand in
  // the order of the keys in the object form.
  EXPECT_EQ(parse_staged(R"(["0.3.9", "", "0.3.9.zip", ")" + digest + R"(", 100, false])"), staged);
}

TEST(UpdateFiles, APlanWithoutShellReadsWithNone) {
  auto expected = a_plan();
  expected.shell.reset();
  auto text = plan_text(expected).value();
  EXPECT_EQ(parse_plan(text), expected) << "null";
  const std::string_view null_shell = ",\n  \"shell\": null";
  // The cut takes the comma before the key too, so what remains is still valid JSON. The pattern
  // must match what plan_text writes: if it is not found, replace throws on the position npos.
  text.replace(text.find(null_shell), null_shell.size(), "");
  // Proves that the key is really gone. The word appears nowhere else, because the program path
  // that contained it went with the reset.
  ASSERT_EQ(text.find("shell"), std::string::npos);
  EXPECT_EQ(parse_plan(text), expected) << "missing";
  // A full plan has nine values. The shell is the last, so the array may end after eight and still
  // be read by position. The host is itself an array here, of path, arguments and environment
  // pairs.
  const std::string eight = R"(["0.3.8", "0.3.9", "Faster \"pictures\".\nFewer stalls.", "/data/host/updates/0.3.9.zip", ")" +
                            digest + R"(", "/Apps/Brindlet.app", "/data/host",
      ["/Apps/Brindlet.app/brindlet", ["--page-port", "0"], [["BRINDLET_DATA_DIR", "/data"]]]])";
  EXPECT_EQ(parse_plan(eight), expected) << "array of eight";
}

TEST(UpdateFiles, MalformedRecordsReadAsNothing) {
  const std::string good = R"({"from": "0.3.8", "to": "0.3.9", "outcome": "trying", "notes": ""})";
  // The unchanged record must parse first, or the refusals below would prove nothing about the
  // changes made to it.
  ASSERT_TRUE(parse_last(good));
  // The rows are an empty text, a byte order mark, text after the record, an unknown outcome, a
  // missing key, a number for a string, a key given twice even with equal values, an array one
  // value short and a bare string. Unknown keys are tolerated, but these are not.
  const std::vector<std::string> cases = {
      "",
      "\xEF\xBB\xBF" + good,
      good + " x",
      R"({"from": "0.3.8", "to": "0.3.9", "outcome": "hoping", "notes": ""})",
      R"({"from": "0.3.8", "to": "0.3.9", "outcome": "trying"})",
      R"({"from": "0.3.8", "to": 39, "outcome": "trying", "notes": ""})",
      R"({"from": "0.3.8", "from": "0.3.8", "to": "0.3.9", "outcome": "trying", "notes": ""})",
      R"(["0.3.8", "0.3.9", "trying"])",
      R"("trying")",
  };
  for (const auto& text : cases) EXPECT_EQ(parse_last(text), std::nullopt) << text;

  auto plan = plan_text(a_plan()).value();
  // Dropping the last character removes the closing brace of the whole plan.
  EXPECT_EQ(parse_plan(plan.substr(0, plan.size() - 1)), std::nullopt) << "cut short";
  auto bad_env = plan;
  // The seven characters replaced are /data with its two quotes. The line break is part of the
  // search but stays in the text, so the result is well-formed JSON with a value of the wrong
  // type.
  bad_env.replace(bad_env.find("\"/data\"\n"), 7, "7");
  EXPECT_EQ(parse_plan(bad_env), std::nullopt) << "a number in env";
  auto twice = plan;
  twice.replace(twice.find("\"to\""), 4, "\"from\"");
  EXPECT_EQ(parse_plan(twice), std::nullopt) << "from twice";

  // A negative size is refused, not wrapped round into a huge unsigned one.
  EXPECT_EQ(parse_staged(R"({"version": "0.3.9", "notes": "", "file": "0.3.9.zip", "sha256": "", "size": -1,
      "others_need_it": false})"),
            std::nullopt);
  // Zero does not stand in for false: the flag has to be a JSON boolean.
  EXPECT_EQ(parse_staged(R"({"version": "0.3.9", "notes": "", "file": "0.3.9.zip", "sha256": "", "size": 1,
      "others_need_it": 0})"),
            std::nullopt);
}

TEST(UpdateFiles, LastJsonIsWrittenReadTakenAndKeptWhenUnreadable) {
  Scratch folder("update-files-last");
  const auto updates = folder / "updates";
  const Last trying_other{"0.3.8", "0.3.9", Outcome::trying, "Fixes."};
  // The test never creates the folder "updates" itself, so this write has to.
  ASSERT_TRUE(write_last(updates, trying_other));
  EXPECT_EQ(slurp(updates / "last.json"), last_text(trying_other));
  // A trying record for another version is only ever read at start: it stays.
  for (int start = 0; start < 5; ++start) EXPECT_EQ(read_last(updates), trying_other);
  EXPECT_TRUE(fs::exists(updates / "last.json"));
  // Taking reads the record and removes the file in one call, so a second take finds nothing.
  // read_last, called five times above, leaves the file alone.
  EXPECT_EQ(take_last(updates), trying_other);
  EXPECT_FALSE(fs::exists(updates / "last.json"));
  EXPECT_EQ(take_last(updates), std::nullopt);

  const std::string unknown = R"({"from": "0.3.8", "to": "0.3.9", "outcome": "maybe", "notes": ""})";
  put(updates / "last.json", unknown);
  // An outcome word that is not known makes the whole record unreadable, but reading neither
  // removes nor rewrites the file.
  EXPECT_EQ(read_last(updates), std::nullopt);
  EXPECT_EQ(slurp(updates / "last.json"), unknown);
  // Taking removes even what does not read.
  EXPECT_EQ(take_last(updates), std::nullopt);
  EXPECT_FALSE(fs::exists(updates / "last.json"));

  // Larger than a record can be: not read, though it parses.
  std::string big = last_text(trying_other);
  // The blanks go in right after the opening brace, where JSON allows them, so the text still
  // parses. Its length is now the record plus max_record_bytes and thus over the limit, which
  // shows that the limit belongs to read_last and not to parse_last.
  big.insert(1, max_record_bytes, ' ');
  ASSERT_TRUE(parse_last(big));
  put(updates / "last.json", big);
  EXPECT_EQ(read_last(updates), std::nullopt);
  fs::remove(updates / "last.json");
  // On Linux a folder can be opened for reading and fails only at the read itself, so a failure at
  // either step has to end in no record.
  fs::create_directory(updates / "last.json");
  EXPECT_EQ(read_last(updates), std::nullopt) << "a folder";
}

TEST(UpdateFiles, TheWriterGoesThroughAPrivateTemporaryAndCreatesTheFolder) {
  Scratch folder("update-files-writer");
  // The extension is replaced, not added to, and a name without one gains .tmp. The temporary
  // stays in the target's own folder, so the rename does not cross file systems, where it would
  // fail. Two targets that differ only in extension would share one temporary.
  EXPECT_EQ(temporary_of("/u/last.json"), fs::path("/u/last.tmp"));
  EXPECT_EQ(temporary_of("/u/skip"), fs::path("/u/skip.tmp"));
  const auto target = folder / "a" / "b" / "staged.json";
  // Neither "a" nor "b" exists yet. The call stops before the rename and returns the path it
  // wrote, which lets the tests look at the state in between.
  auto temporary = write_temporary(target, "new");
  ASSERT_TRUE(temporary) << temporary.error().message;
  EXPECT_EQ(*temporary, folder / "a" / "b" / "staged.tmp");
  struct stat st {};
  ASSERT_EQ(::stat(temporary->c_str(), &st), 0);
  // The mask keeps the nine permission bits: read and write for the owner, nothing for the group
  // or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary from the step above still lies there with "new" in it. The write must get past
  // it and not fail because the name is taken.
  ASSERT_TRUE(write_atomically(target, "newer"));
  EXPECT_EQ(slurp(target), "newer");
  EXPECT_FALSE(fs::exists(*temporary)) << "the leftover temporary is reused, then moved";

  // A link where the temporary goes is replaced, never written through.
  const auto outside = folder / "outside";
  put(outside, "keep");
  fs::create_symlink(outside, folder / "a" / "b" / "staged.tmp");
  ASSERT_TRUE(write_atomically(target, "newest"));
  EXPECT_EQ(slurp(target), "newest");
  EXPECT_EQ(slurp(outside), "keep");

  // A parent that is a file: the system's error comes back.
  put(folder / "plain", "x");
  const auto refused = write_atomically(folder / "plain" / "last.json", "x");
  ASSERT_FALSE(refused);
  // A regular file stands where the folder should be, which the system reports as ENOTDIR. The
  // error keeps that number beside its message, so a caller can tell causes apart.
  EXPECT_EQ(refused.error().number, ENOTDIR);
}

TEST(UpdateFiles, ACrashBeforeTheRenameLeavesTheOldFileWhole) {
  Scratch folder("update-files-crash");
  const Last old{"0.3.7", "0.3.8", Outcome::busy, "old"};
  ASSERT_TRUE(write_last(folder.path(), old));
  const std::string before = slurp(folder / "last.json");
  // The new record reaches its temporary file and the writer stops there.
  ASSERT_TRUE(write_temporary(folder / "last.json", last_text(Last{"0.3.8", "0.3.9", Outcome::trying, "new"})));
  // Readers look at last.json alone. The new record is complete in last.tmp but does not count
  // until the rename, so a start after the crash sees the old outcome.
  EXPECT_EQ(slurp(folder / "last.json"), before);
  EXPECT_EQ(read_last(folder.path()), old);
  EXPECT_TRUE(fs::exists(folder / "last.tmp"));
  // The next write replaces the stale temporary.
  ASSERT_TRUE(write_last(folder.path(), Last{"0.3.8", "0.3.9", Outcome::failed, ""}));
  EXPECT_EQ(read_last(folder.path())->outcome, Outcome::failed);
  EXPECT_FALSE(fs::exists(folder / "last.tmp"));
}

TEST(UpdateFiles, APlanWhosePathIsNotUtf8IsRefusedAndTheOldPlanStays) {
  Scratch folder("update-files-plan");
  ASSERT_TRUE(write_plan(folder.path(), a_plan()));
  const std::string before = slurp(folder / "plan.json");
  EXPECT_EQ(read_plan(folder.path()), a_plan());

  auto bad = a_plan();
  // A Linux path may hold the byte FF, but it occurs nowhere in valid UTF-8, so JSON text cannot
  // carry it. The escape ends before the "n" because that is not a hex digit.
  bad.install = std::string("/Apps/Br\xFFndlet.app");
  const auto refused = write_plan(folder.path(), bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "path contains invalid UTF-8 characters");
  EXPECT_EQ(slurp(folder / "plan.json"), before);
  // No temporary is left either, so a refused plan leaves the folder as it was.
  EXPECT_FALSE(fs::exists(folder / "plan.tmp"));

  auto bad_arg = a_plan();
  // C0 AF is an overlong form of "/": a lead byte and a continuation byte that fit together, yet
  // UTF-8 forbids it. The check covers arguments as well as paths.
  bad_arg.host.args.push_back("\xC0\xAF");
  EXPECT_FALSE(write_plan(folder.path(), bad_arg));
  EXPECT_EQ(slurp(folder / "plan.json"), before);
}

TEST(UpdateFiles, SkipIsOneCompactString) {
  Scratch folder("update-files-skip");
  EXPECT_EQ(read_skip(folder.path()), std::nullopt);
  ASSERT_TRUE(write_skip(folder.path(), "0.3.9-rc.1"));
  // The file is the JSON string with its quotes and no line break at the end.
  EXPECT_EQ(slurp(folder / "skip.json"), "\"0.3.9-rc.1\"");
  EXPECT_EQ(read_skip(folder.path()), "0.3.9-rc.1");
  // Bare text is not JSON, and the array form that the other records accept is refused here. Two
  // strings in a row and an object are refused as well.
  for (const char* text : {"0.3.9", "[\"0.3.9\"]", "\"0.3.9\" \"0.4.0\"", "{}"}) {
    put(folder / "skip.json", text);
    EXPECT_EQ(read_skip(folder.path()), std::nullopt) << text;
  }
  put(folder / "skip.json", " \"0.4.0\"\n");
  EXPECT_EQ(read_skip(folder.path()), "0.4.0");
}

TEST(UpdateFiles, PruningDeletesOnlyOtherDigitNamedFiles) {
  Scratch folder("update-files-prune");
  const auto outside = folder / "outside.zip";
  put(outside, "not ours");
  const auto updates = folder / "updates";
  fs::create_directories(updates / "9-folder");
  // The first character decides, not the extension: "0.3.9.part" and "1" go, while ".0.3.7.zip"
  // and "a0.zip" stay. The records and last.tmp start with letters and so survive a pruning.
  for (const char* name : {"0.3.9.zip", "0.3.8.zip", "0.3.9.part", "1", "staged.json", "skip.json", "plan.json",
                           "last.json", "last.tmp", ".0.3.7.zip", "a0.zip"}) {
    put(updates / name, name);
  }
  fs::create_symlink(outside, updates / "2-link.zip");
  // This link starts with a digit but leads to a folder, and it stays like the folder itself. The
  // link to a file above is removed.
  fs::create_symlink(updates / "9-folder", updates / "3-folder-link");
  prune_packages(updates, "0.3.9.zip");

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(updates)) left.push_back(entry.path().filename().string());
  // The order of a directory listing is unspecified, so the names are sorted before comparing. By
  // character code a dot comes before digits and digits before letters, which gives the order
  // expected below.
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{".0.3.7.zip", "0.3.9.zip", "3-folder-link", "9-folder", "a0.zip",
                                            "last.json", "last.tmp", "plan.json", "skip.json", "staged.json"}));
  EXPECT_EQ(slurp(outside), "not ours") << "a link goes, never what it points to";

  // With no name to keep, the package spared the first time goes as well.
  prune_packages(updates, std::nullopt);
  EXPECT_FALSE(fs::exists(updates / "0.3.9.zip"));
  prune_packages(folder / "missing", std::nullopt);  // no folder: nothing happens
}

TEST(UpdateFiles, AStagedRecordNeedsItsPackageInsideTheFolder) {
  Scratch folder("update-files-staged");
  // The size 7 is the length of the text "package", which is written as the file's content below.
  const Staged staged{"0.3.9", "Fixes.", "0.3.9.zip", digest, 7, false};
  ASSERT_TRUE(write_atomically(folder / "staged.json", staged_text(staged)));
  // The record itself is well formed. It reads as nothing because the file it names is not there.
  EXPECT_EQ(read_staged(folder.path()), std::nullopt) << "no package";
  put(folder / "0.3.9.zip", "package");
  EXPECT_EQ(read_staged(folder.path()), staged);

  put(folder / "elsewhere.zip", "package");
  // The name in the record must be a plain file name within the folder. A path leading out, either
  // dot name and an empty name are refused, though the records themselves are written without
  // complaint.
  for (const char* file : {"../staged-folder/0.3.9.zip", "..", ".", ""}) {
    auto other = staged;
    other.file = file;
    ASSERT_TRUE(write_atomically(folder / "staged.json", staged_text(other)));
    EXPECT_EQ(read_staged(folder.path()), std::nullopt) << file;
  }

  ASSERT_TRUE(write_atomically(folder / "staged.json", staged_text(staged)));
  put(folder / "0.3.8.zip", "older");
  // This removes the record and the digit-named packages, including 0.3.8.zip, which the record
  // never named. "elsewhere.zip" starts with a letter and stays, as in pruning.
  remove_staged(folder.path());
  EXPECT_FALSE(fs::exists(folder / "staged.json"));
  EXPECT_FALSE(fs::exists(folder / "0.3.9.zip"));
  EXPECT_FALSE(fs::exists(folder / "0.3.8.zip"));
  EXPECT_TRUE(fs::exists(folder / "elsewhere.zip"));
}

TEST(UpdateFiles, Sha256OfAFileAcrossPieces) {
  Scratch folder("update-files-sha");
  // A file that cannot be opened gives the system's number and not the hash of nothing, which the
  // next case shows to be a valid result.
  EXPECT_EQ(sha256_file(folder / "missing").error().number, ENOENT);
  put(folder / "empty", "");
  // This is the well-known SHA-256 of zero bytes: a file that yields no data still gets a finished
  // hash.
  EXPECT_EQ(sha256_file(folder / "empty").value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // One million "a": three pieces of 256 KiB and a part of a fourth.
  put(folder / "million", std::string(1'000'000, 'a'));
  // Three pieces of 262144 bytes make 786432, leaving 213568 for the last. Hashing more than was
  // read in that last piece, or dropping it, would change the result.
  EXPECT_EQ(sha256_file(folder / "million").value(),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace

/*
 * Checks how git's diff text is cut into one entry for each file, and how path names that git has
 * quoted are decoded. The rows of the first table go through expect_files, which compares the
 * entries in order. The second test hands single names straight to unquote_path, so a failure
 * there points at the decoding rather than at the cutting. The tests share no state, so rows can
 * be added or moved freely.
 */
#include "git/diff_split.h"

#include <gtest/gtest.h>

namespace {

struct Expected {
  std::string path;
  std::string status;
  // Empty means "not compared": such a row checks just path and status.
  std::string diff;
};

void expect_files(std::string_view text, const std::vector<Expected>& want) {
  const auto got = diff_split::split_files(text);
  // Has to stop the helper on a mismatch, since the loop below indexes got by the size of want. It
  // leaves this helper alone; the caller goes on with its next row.
  ASSERT_EQ(got.size(), want.size()) << text;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].path, want[i].path) << text;
    EXPECT_EQ(got[i].status, want[i].status) << text;
    if (!want[i].diff.empty()) {
      EXPECT_EQ(got[i].diff, want[i].diff) << text;
    }
  }
}

// Where the two sides differ, the new name wins, except for a deletion, whose new side is
// /dev/null. An unquoted header can be cut at several places: "a/x b/y.txt b/x b/y.txt" has three
// " b/", and the middle one alone gives the same name, "x b/y.txt", on both sides. A rename has no
// such equality to go by, so its name comes from the "rename to" line.
TEST(DiffSplit, CutsEachKindOfFileSection) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<Expected> want;
  };
  // The expected texts end without the last line break: "+2\n\n" is kept as "+2\n". One carriage
  // return goes with each line end, so "-a\r\r\n" keeps one. In quoted names \303\244 stands for
  // the bytes C3 A4, while \377 is FF, which UTF-8 does not allow and which becomes EF BF BD.
  const std::vector<Case> cases = {
      {"modified",
       "diff --git a/src/app.ts b/src/app.ts\nindex 1..2 100644\n--- a/src/app.ts\n+++ b/src/app.ts\n"
       "@@ -1 +1 @@\n-a\n+b\n",
       {{"src/app.ts", "M",
         "diff --git a/src/app.ts b/src/app.ts\nindex 1..2 100644\n--- a/src/app.ts\n+++ b/src/app.ts\n"
         "@@ -1 +1 @@\n-a\n+b"}}},
      {"new file takes the b/ path",
       "diff --git a/n.txt b/n.txt\nnew file mode 100644\n--- /dev/null\n+++ b/n.txt\n@@ -0,0 +1 @@\n+x\n",
       {{"n.txt", "A", ""}}},
      {"deleted file takes the a/ path",
       "diff --git a/old.txt b/old.txt\ndeleted file mode 100644\n--- a/old.txt\n+++ /dev/null\n",
       {{"old.txt", "D", ""}}},
      {"pure rename",
       "diff --git a/one.txt b/two.txt\nsimilarity index 100%\nrename from one.txt\nrename to two.txt\n",
       {{"two.txt", "R",
         "diff --git a/one.txt b/two.txt\nsimilarity index 100%\nrename from one.txt\nrename to two.txt"}}},
      {"rename with edits keeps its hunks",
       "diff --git a/a.txt b/c.txt\nsimilarity index 80%\nrename from a.txt\nrename to c.txt\n"
       "--- a/a.txt\n+++ b/c.txt\n@@ -1 +1 @@\n-1\n+2\n",
       {{"c.txt", "R", ""}}},
      {"folder named b keeps its name",
       "diff --git a/b/x.txt b/b/x.txt\n--- a/b/x.txt\n+++ b/b/x.txt\n@@ -1 +1 @@\n-1\n+2\n",
       {{"b/x.txt", "M", ""}}},
      {"folder named a keeps its name",
       "diff --git a/a/b/c b/a/b/c\n@@ -1 +1 @@\n-1\n+2\n",
       {{"a/b/c", "M", ""}}},
      {"quoted non-ASCII name",
       "diff --git \"a/\\303\\244pfel.txt\" \"b/\\303\\244pfel.txt\"\nnew file mode 100644\n",
       {{"\xC3\xA4pfel.txt", "A", ""}}},
      {"quoted name only on the new side",
       "diff --git a/plain.txt \"b/caf\\303\\251 menu.txt\"\nsimilarity index 100%\n"
       "rename from plain.txt\nrename to \"caf\\303\\251 menu.txt\"\n",
       {{"caf\xC3\xA9 menu.txt", "R", ""}}},
      {"quoted tab and quote characters",
       "diff --git \"a/x\\ty\\\"z\" \"b/x\\ty\\\"z\"\n@@ -1 +1 @@\n-1\n+2\n",
       {{"x\ty\"z", "M", ""}}},
      {"bytes that are not UTF-8 are replaced",
       "diff --git \"a/\\377.bin\" \"b/\\377.bin\"\nBinary files differ\n",
       {{"\xEF\xBF\xBD.bin", "M", ""}}},
      {"unquoted name with spaces",
       "diff --git a/my file.txt b/my file.txt\n--- a/my file.txt\t\n+++ b/my file.txt\t\n",
       {{"my file.txt", "M", ""}}},
      {"unquoted name with spaces and a b/ inside",
       "diff --git a/x b/y.txt b/x b/y.txt\nnew file mode 100644\n",
       {{"x b/y.txt", "A", ""}}},
      {"renamed name with spaces comes from the rename lines",
       "diff --git a/my old.txt b/my new b/x.txt\nsimilarity index 100%\n"
       "rename from my old.txt\nrename to my new b/x.txt\n",
       {{"my new b/x.txt", "R", ""}}},
      {"copy takes the copy target and stays M",
       "diff --git a/src.txt b/dup.txt\nsimilarity index 100%\ncopy from src.txt\ncopy to dup.txt\n",
       {{"dup.txt", "M", ""}}},
      {"backslash separators become slashes",
       "diff --git a/dir\\x.txt b/dir\\x.txt\n@@ -1 +1 @@\n-1\n+2\n",
       {{"dir/x.txt", "M", ""}}},
      {"mode change",
       "diff --git a/run.sh b/run.sh\nold mode 100644\nnew mode 100755\n",
       {{"run.sh", "M", "diff --git a/run.sh b/run.sh\nold mode 100644\nnew mode 100755"}}},
      {"CRLF line ends", "diff --git a/w.txt b/w.txt\r\n@@ -1 +1 @@\r\n-a\r\n+b\r\n",
       {{"w.txt", "M", "diff --git a/w.txt b/w.txt\n@@ -1 +1 @@\n-a\n+b"}}},
      {"carriage return inside a line stays",
       "diff --git a/w.txt b/w.txt\n@@ -1 +1 @@\n-a\r\r\n+b\rc", {{"w.txt", "M",
                                                                "diff --git a/w.txt b/w.txt\n@@ -1 +1 @@\n-a\r\n+b\rc"}}},
      {"lines before the first header are dropped",
       "warning: something\nrename from x\ndiff --git a/k.txt b/k.txt\n@@ -1 +1 @@\n-1\n+2",
       {{"k.txt", "M", "diff --git a/k.txt b/k.txt\n@@ -1 +1 @@\n-1\n+2"}}},
      {"several files keep header order, last runs to the end",
       "diff --git a/z b/z\n-1\ndiff --git a/a b/a\n+2\n\n",
       {{"z", "M", "diff --git a/z b/z\n-1"}, {"a", "M", "diff --git a/a b/a\n+2\n"}}},
      {"empty text", "", {}},
      {"header without paths adds nothing", "diff --git \n", {}},
  };
  for (const auto& c : cases) {
    // Names the row in failures raised inside expect_files, whose own messages carry just the
    // input text.
    SCOPED_TRACE(c.name);
    expect_files(c.text, c.want);
  }
}

// A name without an opening quote comes back unchanged. A quoted one must end at its closing
// quote, and an octal escape needs three digits, so "\12" before the quote gives no name at all.
TEST(DiffSplit, UnquotesGitNames) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  };
  for (const auto& [in, out] : std::initializer_list<Case>{
           {"plain name.txt", "plain name.txt"},
           {"\"a\\\\b\"", "a\\b"},
           {"\"\\346\\227\\245\\346\\234\\254\"", "\xE6\x97\xA5\xE6\x9C\xAC"},
           {"\"\\a\\b\\f\\n\\r\\v\"", "\a\b\f\n\r\v"},
           {"\"unterminated", std::nullopt},
           {"\"bad \\q escape\"", std::nullopt},
           {"\"short \\12\"", std::nullopt},
           {"\"trailing\" text", std::nullopt},
       }) {
    EXPECT_EQ(diff_split::unquote_path(in), out) << in;
  }
}

}  // namespace

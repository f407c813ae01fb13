#include "core/id.h"

#include <gtest/gtest.h>

#include <set>

TEST(NewId, PrefixLengthAndAlphabet) {
  struct Case { id::IdKind kind; std::string_view prefix; };
  for (const auto& [kind, prefix] : std::initializer_list<Case>{
           {id::IdKind::Repo, "repo_"}, {id::IdKind::Branch, "br_"}, {id::IdKind::Task, "task_"}}) {
    const std::string value = id::new_id(kind);
    ASSERT_EQ(value.size(), prefix.size() + 16) << value;
    EXPECT_EQ(value.substr(0, prefix.size()), prefix);
    for (char c : value.substr(prefix.size())) {
      EXPECT_NE(id::kAlphabet.find(c), std::string_view::npos) << value;
    }
  }
}

TEST(NewId, DrawsDistinctIdsUsingTheWholeAlphabet) {
  std::set<std::string> seen;
  std::set<char> chars;
  for (int i = 0; i < 2000; ++i) {
    auto v = id::new_id(id::IdKind::Branch);
    for (char c : v.substr(3)) chars.insert(c);
    seen.insert(std::move(v));
  }
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(chars.size(), id::kAlphabet.size());
}

TEST(NewUuid, VersionFourLowerCaseHyphenatedAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    const std::string value = id::new_uuid();
    ASSERT_EQ(value.size(), 36u) << value;
    for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(value[at], '-') << value;
    EXPECT_EQ(value[14], '4') << value;
    EXPECT_NE(std::string_view("89ab").find(value[19]), std::string_view::npos) << value;
    for (char c : value) EXPECT_NE(std::string_view("0123456789abcdef-").find(c), std::string_view::npos) << value;
    seen.insert(value);
  }
  EXPECT_EQ(seen.size(), 500u);
}

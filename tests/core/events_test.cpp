#include "core/events.h"

#include <gtest/gtest.h>


namespace {

using events::AppServerEvent;
using events::TerminalOutput;

TEST(EventPayloads, CompactFormWithFixedKeyOrderAndSortedMessageKeys) {
  auto message = json_read::parse(R"({"params": {"threadId": "t", "delta": "hi"}, "method": "item/delta", "id": 3})");
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(events::payload_text(AppServerEvent{"ws-1", *message}),
            R"({"workspace_id":"ws-1","message":{"id":3,"method":"item/delta","params":{"delta":"hi","threadId":"t"}}})");
  EXPECT_EQ(events::payload_text(TerminalOutput{"ws-1", "term-2", "$ ls\r\n\x1b[0m\u00e9"}),
            R"({"workspaceId":"ws-1","terminalId":"term-2","data":"$ ls\r\n\u001b[0m)" "\u00e9" R"("})");
}

// Terminal output is written member by member for speed: the text must be the record's own form for any output,
// control characters, quotes, multi-byte characters and bytes that are not UTF-8 included.
TEST(EventPayloads, TerminalOutputIsTheRecordsOwnForm) {
  for (const std::string& data : {std::string(), std::string("plain"), std::string("q\"b\\s/\x7f"),
                                 std::string("\x01\x02\x1f\b\f\t\n\r\x1b[31mred\x1b[0m"),
                                 std::string("\u00e9\u4e2d\U0001F600"), std::string("cut \xe4\xb8 and \xff bytes"),
                                 std::string("nul \0 inside", 13), std::string(70000, 'x') + "\r\n"}) {
    const TerminalOutput output{"ws \"1\"", "term\n2", data};
    EXPECT_EQ(events::payload_text(output), json_read::to_compact(output)) << data.substr(0, 40);
  }
}

}  // namespace

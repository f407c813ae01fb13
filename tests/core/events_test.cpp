#include "core/events.h"

#include <gtest/gtest.h>


namespace {

using backend::events::AppServerEvent;
using backend::events::TerminalOutput;

TEST(EventPayloads, CompactFormWithFixedKeyOrderAndSortedMessageKeys) {
  auto message = json_read::parse(R"({"params": {"threadId": "t", "delta": "hi"}, "method": "item/delta", "id": 3})");
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(backend::events::payload_text(AppServerEvent{"ws-1", *message}),
            R"({"workspace_id":"ws-1","message":{"id":3,"method":"item/delta","params":{"delta":"hi","threadId":"t"}}})");
  EXPECT_EQ(backend::events::payload_text(TerminalOutput{"ws-1", "term-2", "$ ls\r\n\x1b[0m\u00e9"}),
            R"({"workspaceId":"ws-1","terminalId":"term-2","data":"$ ls\r\n\u001b[0m)" "\u00e9" R"("})");
}

}  // namespace

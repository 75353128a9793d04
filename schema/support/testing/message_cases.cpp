/*
 * Runs one row of a message wire table. An encode row builds its message, requires the exact
 * expected bytes, and decodes those bytes back into an equal message. A decode row decodes its
 * bytes as the prototype's type, then checks the fields and the bytes written back.
 */
#include "schema/support/testing/message_cases.h"

#include <gtest/gtest.h>

#include "schema/support/message_codec.h"
#include "schema/support/message_equality.h"
#include "schema/support/testing/hex.h"

namespace velk::schema::testing {

void expectEncodeCase(const EncodeCase& c) {
  SCOPED_TRACE(c.what);
  const auto message = c.build();
  const auto encoded = encode(*message);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(hexOf(*encoded), hexOf(bytesFromHex(c.hex)));

  const std::unique_ptr<google::protobuf::Message> decoded(message->New());
  ASSERT_TRUE(decodeInto(bytesFromHex(c.hex), *decoded));
  EXPECT_TRUE(messagesEqual(*decoded, *message));
}

void expectDecodeCase(const DecodeCase& c) {
  SCOPED_TRACE(c.what);
  const std::unique_ptr<google::protobuf::Message> decoded(c.prototype.New());
  const bool ok = decodeInto(bytesFromHex(c.hex), *decoded);
  // An empty check marks a row whose decode must fail, and in that case the rewritten bytes go
  // unused.
  if (!c.check) {
    EXPECT_FALSE(ok);
    return;
  }
  ASSERT_TRUE(ok);
  c.check(*decoded);
  const auto encoded = encode(*decoded);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(hexOf(*encoded), hexOf(bytesFromHex(c.rewritten)));
}

}  // namespace velk::schema::testing

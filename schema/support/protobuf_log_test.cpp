/*
 * Checks the log handler through a capturing log sink and captured stderr. A failed decode must
 * log nothing. An encode complaint must log one error entry that names the field but hides the
 * text. Each runtime level must map to the expected log type.
 */
#include "schema/support/protobuf_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/stubs/logging.h>

#include <string>
#include <vector>

#include "platform/log/testing/capturing_log_sink.h"
#include "schema/support/message_codec.h"
#include "schema/support/testing/hex.h"
#include "velk/v1/observation.pb.h"

namespace velk::schema {
namespace {

using platform::LogEntry;
using platform::testing::CapturingLogSink;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;

TEST(ProtobufLogTest, AFailedDecodeIsQuietAndOtherComplaintsNameOnlyTheField) {
  // There is no explicit install here; the test relies on decode and encode installing the handler
  // themselves.
  auto capture = CapturingLogSink::install();
  ::testing::internal::CaptureStderr();
  // status_detail = "SECRET" followed by a byte that is not UTF-8.
  EXPECT_FALSE(decode<v1::HostInventory>(testing::bytesFromHex("12 07 53 45 43 52 45 54 FF")));
  // Zero entries show that the failed decode ran quietly.
  EXPECT_THAT(capture->entries("protobuf", "runtime"), SizeIs(0));

  // Encoding the same text is let through by the runtime, which complains about it.
  v1::HostInventory inventory;
  inventory.set_status_detail("SECRET\xFF");
  EXPECT_TRUE(encode(inventory).has_value());
  // Empty stderr shows that no runtime output bypassed the handler.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const std::vector<LogEntry> entries = capture->entries("protobuf", "runtime");
  ASSERT_THAT(entries, SizeIs(1));
  EXPECT_EQ(entries[0].type, platform::OS_LOG_TYPE_ERROR);
  // The field name is public while the runtime's text appears as "<private>", so the stored value
  // never reaches the entry.
  EXPECT_THAT(entries[0].message(), HasSubstr("field velk.v1.HostInventory.status_detail: <private>"));
  EXPECT_THAT(entries[0].message(), Not(HasSubstr("SECRET")));
}

TEST(ProtobufLogTest, RuntimeLevelsMapToLogLevels) {
  installProtobufLogHandler();
  auto capture = CapturingLogSink::install();
  GOOGLE_LOG(INFO) << "info";
  GOOGLE_LOG(WARNING) << "warning";
  GOOGLE_LOG(ERROR) << "error";

  // Entries come back in logging order, which ties each index below to one level.
  const std::vector<LogEntry> entries = capture->entries("protobuf", "runtime");
  ASSERT_THAT(entries, SizeIs(3));
  EXPECT_EQ(entries[0].type, platform::OS_LOG_TYPE_INFO);
  EXPECT_EQ(entries[1].type, platform::OS_LOG_TYPE_DEFAULT);
  EXPECT_EQ(entries[2].type, platform::OS_LOG_TYPE_ERROR);
  // The source location is public, so the entry carries this test file's name.
  EXPECT_THAT(entries[2].message(), HasSubstr("protobuf_log_test.cpp"));
  EXPECT_THAT(entries[2].message(), Not(HasSubstr("error")));  // the text itself stays private
}

}  // namespace
}  // namespace velk::schema

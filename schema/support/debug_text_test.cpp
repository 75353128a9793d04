/*
 * Sets personal-looking fields on a capture event and checks that only the type's full name comes
 * out, for that event and for a default message.
 */
#include "schema/support/debug_text.h"

#include <gtest/gtest.h>

#include "velk/macos/v1/capture.pb.h"
#include "velk/v1/observation.pb.h"

namespace velk::schema {
namespace {

TEST(DebugTextTest, IsTheFullTypeNameAndNoFieldValue) {
  macos::v1::CapturedFlowEvent event;
  event.set_remote_hostname("secret.example");
  event.mutable_source_process()->set_executable_path("/Users/someone/secret");
  EXPECT_EQ(debugText(event), "velk.macos.v1.CapturedFlowEvent");
  EXPECT_EQ(debugText(v1::HostInventory()), "velk.v1.HostInventory");
}

}  // namespace
}  // namespace velk::schema

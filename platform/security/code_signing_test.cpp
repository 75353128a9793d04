/*
 * Checks that file URL texts round-trip paths with spaces, literal percent signs, non-ASCII
 * letters and URL-reserved characters. Texts that are not absolute file URLs must give no path.
 * Nested ScopedSecurityBackend installs must send calls to the innermost backend until it is
 * removed.
 */
#include "platform/security/code_signing.h"

#include <gtest/gtest.h>

#include "platform/security/security_backend.h"
#include "platform/security/testing/fake_security_backend.h"

namespace platform {
namespace {

TEST(FileURLTest, PathsSurviveTheRoundTrip) {
  for (const std::string path : {"/usr/bin/true", "/Applications/Velk App.app/x", "/a%20b/ü",
                                 "/tmp/100%/#?;"}) {
    const std::string url = fileURLStringForPath(path);
    // Three slashes: two from the scheme and the path's leading one.
    EXPECT_EQ(url.rfind("file:///", 0), 0u) << url;
    EXPECT_EQ(pathFromFileURL(PropertyList::string(url)), path) << url;
  }
}

TEST(FileURLTest, OnlyFileURLTextsGiveAPath) {
  for (const PropertyList& value :
       {PropertyList::string("/usr/bin/true"), PropertyList::string("file://"),
        PropertyList::string("file://host/x"), PropertyList::string("http:///x"),
        PropertyList::string("file:///a%2"), PropertyList::string("file:///a%zz"),
        PropertyList::string("file:///a%00b"), PropertyList::data({'f'})}) {
    // Covers a bare path, a bare scheme, a host, another scheme, a truncated escape, non-hex
    // digits, an escaped NUL and a data value.
    EXPECT_FALSE(pathFromFileURL(value).has_value());
  }
}

TEST(ScopedSecurityBackendTest, CallsReachTheInstalledBackendUntilItIsRemoved) {
  testing::FakeSecurityBackend outer, inner;
  outer.selfStatus = errSecCSInternalError;
  inner.selfStatus = errSecCSNoSuchCode;
  SecCodeRef self;
  {
    ScopedSecurityBackend installOuter(outer);
    {
      ScopedSecurityBackend installInner(inner);
      EXPECT_EQ(SecCodeCopySelf(0, self), errSecCSNoSuchCode);
    }
    EXPECT_EQ(SecCodeCopySelf(0, self), errSecCSInternalError);
  }
  // Each fake saw exactly one call, so no call leaked to the other backend or to the default one.
  EXPECT_EQ(inner.calls(), 1);
  EXPECT_EQ(outer.calls(), 1);
}

}  // namespace
}  // namespace platform

/*
 * Gives the code-signing calls a signed 32-bit status type and an unsigned 32-bit flag type, with
 * named constants for both. Success is 0 and every error constant here is negative.
 */
#pragma once

// Status numbers and flag values of the code-signing calls, as macOS defines them, so that code
// branching on them reads the same here and there.

#include <cstdint>

namespace platform {

using OSStatus = std::int32_t;
using SecCSFlags = std::uint32_t;

// The fake backend passes on any status other than this one as a failure, whatever its sign.
inline constexpr OSStatus errSecSuccess = 0;

inline constexpr OSStatus errSecCSUnimplemented = -67072;
inline constexpr OSStatus errSecCSInvalidObjectRef = -67071;
inline constexpr OSStatus errSecCSInvalidFlags = -67070;
inline constexpr OSStatus errSecCSObjectRequired = -67069;
inline constexpr OSStatus errSecCSStaticCodeNotFound = -67068;
inline constexpr OSStatus errSecCSUnsupportedGuestAttributes = -67067;
inline constexpr OSStatus errSecCSInvalidAttributeValues = -67066;
inline constexpr OSStatus errSecCSNoSuchCode = -67065;
inline constexpr OSStatus errSecCSGuestInvalid = -67063;
inline constexpr OSStatus errSecCSUnsigned = -67062;
inline constexpr OSStatus errSecCSSignatureFailed = -67061;
inline constexpr OSStatus errSecCSResourcesNotSealed = -67057;
inline constexpr OSStatus errSecCSResourcesNotFound = -67056;
inline constexpr OSStatus errSecCSResourcesInvalid = -67055;
inline constexpr OSStatus errSecCSBadResource = -67054;
inline constexpr OSStatus errSecCSReqInvalid = -67052;
inline constexpr OSStatus errSecCSReqFailed = -67050;
inline constexpr OSStatus errSecCSInternalError = -67048;
inline constexpr OSStatus errSecCSNotAHost = -67046;
inline constexpr OSStatus errSecCSSignatureInvalid = -67045;
inline constexpr OSStatus errSecCSInfoPlistFailed = -67030;
inline constexpr OSStatus errSecCSBadNestedCode = -67021;
inline constexpr OSStatus errSecCSUnsealedAppRoot = -67014;
inline constexpr OSStatus errSecCSBadMainExecutable = -67010;

// Zero sets no bit, so it asks for none of the options below.
inline constexpr SecCSFlags kSecCSDefaultFlags = 0;
// For SecCodeCopySigningInformation.
inline constexpr SecCSFlags kSecCSInternalInformation = 1;
// The same value as kSecCSDoNotValidateExecutable, as 4 is for the requirement and resources
// flags, so a flag word means different things depending on which call receives it. The two sets
// must not be combined in one word.
inline constexpr SecCSFlags kSecCSSigningInformation = 2;
inline constexpr SecCSFlags kSecCSRequirementInformation = 4;
// For SecStaticCodeCheckValidity (same bits, other call).
inline constexpr SecCSFlags kSecCSDoNotValidateExecutable = 2;
// ORed with kSecCSDoNotValidateExecutable this gives 6.
inline constexpr SecCSFlags kSecCSDoNotValidateResources = 4;

}  // namespace platform

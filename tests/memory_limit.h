// Forcing real allocator failures in tests.
#pragma once

// The address sanitizer reserves far more address space than any cap
// below allows, so tests that cap it skip themselves under it.
#if defined(__SANITIZE_ADDRESS__)
#define KIN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIN_ADDRESS_SANITIZER 1
#endif
#endif

namespace kin_test {

// Caps the process's address space `headroom_bytes` above what it uses now.
// For child processes (death tests) only; exits with status 3 on failure.
void cap_address_space(long headroom_bytes);

}  // namespace kin_test

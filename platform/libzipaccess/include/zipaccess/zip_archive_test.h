// Test control of the zip library stand-in. Never included by shipped code.
#pragma once

namespace zipaccess::testing {

// While set, InitializeCacheFromChunk refuses every payload.
void RefuseCaches(bool refuse);

}  // namespace zipaccess::testing

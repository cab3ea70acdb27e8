// A short tour of the flag libraries over a private storage directory:
// read-only constants, a read-write flag read from storage once, a package
// whose fingerprint does not match, and a lazy provider that reads nothing
// until it is asked. Log lines go to standard error.
#include <stdio.h>

#include <optional>
#include <vector>

#include "com_korvane_kcmdline.h"
#include "flaggen_testing/korvane_content_res.h"
#include "flaggen_testing/usbflags_b.h"
#include "flagstore/storage_writer.h"
#include "korvane-logging/logging.h"
#include "korvane_content_res.h"
#include "korvane_view_flags.h"
#include "nfcflags.h"
#include "usbflags_b.h"

namespace {

const char* YesNo(bool b) { return b ? "true" : "false"; }

}  // namespace

int main() {
  // Comes first because records logged before an install are dropped.
  korvane::logging::InitPlatformLogger(std::nullopt, korvane::logging::Level::Info);
  namespace res = flaggen_testing::korvane_content_res;
  namespace usb = flaggen_testing::usbflags_b;
  flagstore_storage::testing::StorageDir dir;
  // Each entry gives a package's name, the index of its first boolean and its fingerprint; a
  // flag's place in the value file is that index plus its own offset.
  dir.WritePackageMap("system", {{res::kPackage, 0, res::kFingerprint}, {usb::kPackage, 10, usb::kFingerprint}});
  // True at 2, 12 and 28: offset 2 of the package at 0, and offsets 2 and 18 of the package at 10.
  dir.WriteValues("system", {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  printf("storage in %s: korvane.content.res from boolean 0, korvane.hardware.usb.flags from 10\n\n",
         dir.path().c_str());

  printf("read-only constants, no storage touched:\n");
  printf("  korvane_view_flags_view_velocity_api() = %s\n", YesNo(korvane_view_flags_view_velocity_api()));
  printf("  korvane_view_flags_render_ahead()      = %s\n", YesNo(korvane_view_flags_render_ahead()));
  printf("  com_korvane_kcmdline_safe_binder()     = %s\n\n", YesNo(com_korvane_kcmdline_safe_binder()));

  printf("native provider of korvane.content.res for the private directory (ro.debuggable=1):\n");
  auto p = korvane::content::res::get_flag_provider_for_internal_testing(dir.path());
  printf("  bag_readwrite_flags() = %s (boolean 0 + 2)\n", YesNo(p->bag_readwrite_flags()));
  // The provider cached its answer on the first read, so it still says true although boolean 2 is
  // now false.
  dir.WriteValues("system", std::vector<uint8_t>(40, 0));
  printf("  storage rewritten all false; asked again = %s (read once per provider)\n\n",
         YesNo(p->bag_readwrite_flags()));

  printf("lazy provider of korvane.hardware.usb.flags:\n");
  // Only boolean 28 is true, so offset 18 answers true and offset 2 (boolean 12) false. The write
  // precedes the first accessor call, which is when the lazy provider maps the file.
  dir.WriteValues("system", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  auto lazy = usbflags_b::get_flag_provider_for_internal_testing(dir.path());
  printf("  made; nothing read yet\n");
  printf("  mtp_persistent_aio_thread() = %s (boolean 10 + 18)\n", YesNo(lazy.mtp_persistent_aio_thread()));
  printf("  enable_feature_usb_device() = %s (boolean 10 + 2)\n\n", YesNo(lazy.enable_feature_usb_device()));

  printf("a fingerprint that does not match (both variants answer the default and log):\n");
  // Start indexes stay as they were, so the fingerprint alone differs. Boolean 28 is still true in
  // the value file, but the lazy flag answers its default instead.
  dir.WritePackageMap("system", {{res::kPackage, 0, res::kFingerprint + 1}, {usb::kPackage, 10, usb::kFingerprint + 1}});
  // Pushes out buffered text before the provider can log to standard error, so headings and log
  // lines keep their order on a shared terminal.
  fflush(stdout);
  auto stale = korvane::content::res::get_flag_provider_for_internal_testing(dir.path());
  printf("  native bag_readwrite_flags() = %s\n", YesNo(stale->bag_readwrite_flags()));
  fflush(stdout);
  auto stale_lazy = usbflags_b::get_flag_provider_for_internal_testing(dir.path());
  printf("  lazy mtp_persistent_aio_thread() = %s\n\n", YesNo(stale_lazy.mtp_persistent_aio_thread()));

  printf("a package whose container has no storage here (com.korvane.nfcservices):\n");
  fflush(stdout);
  // Only "system" files were written to this directory, so the flag falls back to its default.
  auto nfc = nfcflags::get_flag_provider_for_internal_testing(dir.path());
  printf("  nfcstack_26q4_updates() = %s\n", YesNo(nfc.nfcstack_26q4_updates()));
  return 0;
}

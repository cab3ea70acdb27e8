/*
 * Orders resource configurations field by field and recognises the default one. The first
 * differing field decides, and isDefault reuses the same comparison against a zeroed
 * configuration, so a field added to compare also counts there.
 */
#include <string.h>

#include "korvanefw/res_types.h"

namespace korvane {
namespace {

template <typename T>
int Cmp(const T& a, const T& b) {
  // Compares rather than subtracts, so large unsigned values cannot wrap into the wrong sign.
  return a < b ? -1 : (b < a ? 1 : 0);
}

int CmpBytes(const void* a, const void* b, size_t n) {
  const int r = memcmp(a, b, n);
  // memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1 like Cmp.
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

}  // namespace

// Qualifiers in the order people read them (mobile network, locale, screen,
// input, version), so that sorted configurations group naturally; the
// remaining bytes last, which makes the order total.
int ResTable_config::compare(const ResTable_config& o) const {
  int r;
  // Each assignment doubles as the test: a nonzero result ends the chain and is returned.
  if ((r = Cmp(mcc, o.mcc)) || (r = Cmp(mnc, o.mnc))) return r;
  if ((r = CmpBytes(language, o.language, sizeof(language))) ||
      (r = CmpBytes(region, o.region, sizeof(region))) ||
      (r = CmpBytes(script, o.script, sizeof(script))) ||
      (r = CmpBytes(variant, o.variant, sizeof(variant)))) {
    return r;
  }
  if ((r = Cmp(grammaticalGender, o.grammaticalGender)) ||
      (r = Cmp(smallestScreenWidthDp, o.smallestScreenWidthDp)) ||
      (r = Cmp(screenWidthDp, o.screenWidthDp)) || (r = Cmp(screenHeightDp, o.screenHeightDp)) ||
      (r = Cmp(screenLayout, o.screenLayout)) || (r = Cmp(orientation, o.orientation)) ||
      (r = Cmp(uiMode, o.uiMode)) || (r = Cmp(colorMode, o.colorMode)) ||
      (r = Cmp(density, o.density)) || (r = Cmp(touchscreen, o.touchscreen)) ||
      (r = Cmp(keyboard, o.keyboard)) || (r = Cmp(navigation, o.navigation)) ||
      (r = Cmp(sdkVersion, o.sdkVersion)) || (r = Cmp(size, o.size))) {
    return r;
  }
  return CmpBytes(reserved, o.reserved, sizeof(reserved));
}

bool ResTable_config::isDefault() const {
  ResTable_config zero;
  memset(&zero, 0, sizeof(zero));
  // compare also looks at size, so the reference value needs the real one; with 0 left there, a
  // proper default configuration would not match.
  zero.size = sizeof(zero);
  return compare(zero) == 0;
}

}  // namespace korvane

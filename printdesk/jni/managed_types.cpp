#include "managed_types.h"

namespace korvane::printdesk::managed {

ClassSlot listClass("java/util/List");
MethodSlot listSize(listClass, "size", "()I");
MethodSlot listGet(listClass, "get", "(I)Ljava/lang/Object;");

ClassSlot pageInfoClass("com/korvane/printdesk/pdf/PageInfo");
MethodSlot pageInfoGetIndex(pageInfoClass, "getIndex", "()I");
// The (D)V setters go with callVoidMethod, which passes one jdouble.
MethodSlot pageInfoSetWidth(pageInfoClass, "setWidth", "(D)V");
MethodSlot pageInfoSetHeight(pageInfoClass, "setHeight", "(D)V");
MethodSlot pageInfoSetContentMinX(pageInfoClass, "setContentMinX", "(D)V");
MethodSlot pageInfoSetContentMaxX(pageInfoClass, "setContentMaxX", "(D)V");
MethodSlot pageInfoSetContentMinY(pageInfoClass, "setContentMinY", "(D)V");
MethodSlot pageInfoSetContentMaxY(pageInfoClass, "setContentMaxY", "(D)V");

ClassSlot outputPageConfigClass("com/korvane/printdesk/pdf/OutputPageConfig");
MethodSlot outputPageGetPagePlacements(outputPageConfigClass, "getPagePlacements",
                                       "()Ljava/util/List;");
MethodSlot outputPageGetWidth(outputPageConfigClass, "getWidth", "()D");
MethodSlot outputPageGetHeight(outputPageConfigClass, "getHeight", "()D");

ClassSlot pagePlacementClass("com/korvane/printdesk/pdf/PagePlacement");
MethodSlot placementGetPageIndex(pagePlacementClass, "getPageIndex", "()I");
// The matrix getters return float and need callFloatMethod, unlike the double sizes of the output
// page above.
MethodSlot placementGetScaleX(pagePlacementClass, "getScaleX", "()F");
MethodSlot placementGetSkewY(pagePlacementClass, "getSkewY", "()F");
MethodSlot placementGetSkewX(pagePlacementClass, "getSkewX", "()F");
MethodSlot placementGetScaleY(pagePlacementClass, "getScaleY", "()F");
MethodSlot placementGetTransX(pagePlacementClass, "getTransX", "()F");
MethodSlot placementGetTransY(pagePlacementClass, "getTransY", "()F");

jint listSizeOf(JavaEnv& env, jobject list) {
  jint size = env.callIntMethod(list, listSize);
  // A failed call yields 0, which would pass for an empty list, so it is turned into -1. A loop
  // bounded by either value runs no rounds.
  if (env.failed()) return -1;
  if (size < 0) {
    env.throwIllegalStateException("List.size() returned negative value");
    return -1;
  }
  return size;
}

jobject listElementAt(JavaEnv& env, jobject list, jint index) {
  jobject element = env.callObjectMethod(list, listGet, index);
  // A null from a failed call already has its exception, so only a null that the list itself
  // returned is reported here.
  if (!env.failed() && element == nullptr) env.throwNullPointerException("List.get() returned null");
  return element;
}

}  // namespace korvane::printdesk::managed

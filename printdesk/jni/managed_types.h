// The managed classes and methods the bridge calls, cached process-wide.
#pragma once

#include "java_env.h"

namespace korvane::printdesk::managed {

extern ClassSlot listClass;
extern MethodSlot listSize;  // ()I
extern MethodSlot listGet;   // (I)Ljava/lang/Object;

extern ClassSlot pageInfoClass;
extern MethodSlot pageInfoGetIndex;  // ()I
extern MethodSlot pageInfoSetWidth;  // each setter (D)V
extern MethodSlot pageInfoSetHeight;
extern MethodSlot pageInfoSetContentMinX;
extern MethodSlot pageInfoSetContentMaxX;
extern MethodSlot pageInfoSetContentMinY;
extern MethodSlot pageInfoSetContentMaxY;

extern ClassSlot outputPageConfigClass;
extern MethodSlot outputPageGetPagePlacements;  // ()Ljava/util/List;
extern MethodSlot outputPageGetWidth;           // ()D
extern MethodSlot outputPageGetHeight;          // ()D

extern ClassSlot pagePlacementClass;
extern MethodSlot placementGetPageIndex;  // ()I
extern MethodSlot placementGetScaleX;     // each matrix getter ()F
extern MethodSlot placementGetSkewY;
extern MethodSlot placementGetSkewX;
extern MethodSlot placementGetScaleY;
extern MethodSlot placementGetTransX;
extern MethodSlot placementGetTransY;

// size() of a managed list: negative sizes raise IllegalStateException
// "List.size() returned negative value". -1 when the call failed.
jint listSizeOf(JavaEnv& env, jobject list);

// get(index) of a managed list; a null element raises NullPointerException
// "List.get() returned null". The result is owned by the caller.
jobject listElementAt(JavaEnv& env, jobject list, jint index);

}  // namespace korvane::printdesk::managed

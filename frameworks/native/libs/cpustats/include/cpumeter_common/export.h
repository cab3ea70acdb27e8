#pragma once

// Marks what the shared library exports; everything else stays hidden.
#define CPUMETER_EXPORT __attribute__((visibility("default")))

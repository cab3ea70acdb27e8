// Symbols the runtime binds by name; everything else stays hidden.
#pragma once

#define PDF_EXPORT __attribute__((visibility("default")))

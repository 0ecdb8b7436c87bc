// Symbol visibility: everything is hidden unless marked for export.
#pragma once

#define DREL_EXPORT __attribute__((visibility("default")))

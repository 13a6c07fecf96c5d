// Counts of the heap allocations a binary made so far. Linking the
// plank_alloc_counter library replaces the global operator new and delete.
#pragma once

#include <cstdint>

uint64_t allocation_count();
uint64_t allocated_bytes();

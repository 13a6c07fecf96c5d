// Large objects: columns listed in lob_columns store their values as objects
// in the large-object table (rows of 2048-byte pages) and keep the OID.
#pragma once

#include <expected>
#include <vector>

#include "page/raw_page.h"
#include "page_generator/channel.h"
#include "page_generator/loader_error.h"
#include "page_generator/worker.h"
#include "types/value.h"

namespace plank {

// Stores the large objects of one row for a worker, using the worker's
// large-object page and its three-slot value list.
struct LobWriter {
  const WorkerContext& context;
  RawPage& page;
  Sender<RawPage>& sender;
  OptValue (&tuple_values)[3];

  // Replaces every non-NULL large-object value of `row` by its OID and writes
  // the objects. Fails only when no OID can be had (OutOfFreeLobOids).
  std::expected<void, LoaderError> store_row(std::vector<OptValue>& row);
};

}  // namespace plank

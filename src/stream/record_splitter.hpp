#pragma once
// A recording stream's bytes cut into whole records on their way to the record files: where a file
// ends (a record whose timestamp opens the next played file), when a file is due a sync (every N
// records), and the one record that has not all arrived yet. Runs on the stream's writer thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "stream/byte_stream_buffer.hpp"
#include "stream/event_flag.hpp"
#include "stream/protocol.hpp"
#include "stream/record_file.hpp"

namespace durid {

class record_splitter {
public:
  // The played files' first timestamps, which may be filled while the stream records: `version`
  // changes whenever they do, and `take` gives a copy.
  struct boundary_source {
    std::function<std::uint64_t()> version;
    std::function<std::vector<std::uint32_t>()> take;
  };
  struct settings {
    std::optional<std::uint64_t> flush_every; // records between syncs; none: no syncs
    file_sync_fn file_sync;
    boundary_source boundaries;
  };

  record_splitter(ByteStreamBuffer& buf, const event_flag& stop, settings s);

  // Writes the stream's records to file `i` until the stream ends (false) or a record opens the
  // next file (true); that record stays held for the next call. A partial record at the end of the
  // stream is never written.
  bool write_file(std::size_t i, record_output& out);

private:
  enum class outcome { more, boundary, ended };
  outcome _from_partial(std::size_t i, record_output& out);
  outcome _from_buffer(std::size_t i, record_output& out);
  bool _boundary_at(std::size_t i, std::uint32_t timestamp);
  // Counts one record written; true when the file is due a sync.
  bool _counted() { return _settings.flush_every && ++_since_sync >= *_settings.flush_every; }
  void _sync(record_output& out);

  ByteStreamBuffer& _buf;
  const event_flag& _stop;
  settings _settings;
  bytes _partial;
  std::uint64_t _since_sync = 0;
  std::vector<std::uint32_t> _boundaries;
  std::uint64_t _boundaries_seen = ~std::uint64_t{0};
};

} // namespace durid

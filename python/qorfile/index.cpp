// The native half of `qorfile`: one pass of the record reader over a file gives the timestamps,
// data sizes and header offsets of its whole records as numpy arrays, and the partial tail.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <sys/mman.h>

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "stream/record_file.hpp"

namespace py = pybind11;
using durid::record_reader;

namespace {

// Hands the vector's storage to numpy without a copy; the capsule frees it with the array.
// Large arrays on huge pages where the kernel offers them: filling 16 M records' worth otherwise
// costs more in page faults than the reading itself. Only a hint.
template <class T> void prefer_huge_pages(std::vector<T>& v) {
  constexpr std::uintptr_t HUGE_PAGE = 2 << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(v.data());
  const auto end = begin + v.capacity() * sizeof(T);
  const auto from = (begin + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
  if (end > from + HUGE_PAGE) ::madvise(reinterpret_cast<void*>(from), (end - from) / HUGE_PAGE * HUGE_PAGE, MADV_HUGEPAGE);
}

template <class T> py::array_t<T> to_array(std::vector<T>&& v) {
  auto* owned = new std::vector<T>(std::move(v));
  py::capsule free_it(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>(static_cast<py::ssize_t>(owned->size()), owned->data(), free_it);
}

py::tuple index_file(const std::string& path) {
  std::vector<std::uint32_t> timestamps, sizes;
  std::vector<std::uint64_t> offsets;
  std::optional<record_reader::partial_tail> tail;
  {
    py::gil_scoped_release unlocked; // the pass touches no Python object
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
      throw std::invalid_argument(path + ": not a regular file");
    record_reader in(path);
    // Grown in steps; the sizes are known only at the end of the pass.
    const auto size = std::filesystem::file_size(path, ec);
    const std::size_t guess = ec ? 0 : static_cast<std::size_t>(size / 64);
    timestamps.reserve(guess);
    sizes.reserve(guess);
    offsets.reserve(guess);
    prefer_huge_pages(timestamps);
    prefer_huge_pages(sizes);
    prefer_huge_pages(offsets);
    while (const auto r = in.next()) {
      timestamps.push_back(r->timestamp);
      sizes.push_back(r->size);
      offsets.push_back(r->offset);
    }
    tail = in.tail();
  }
  py::object tail_obj = py::none();
  if (tail) tail_obj = py::make_tuple(tail->offset, tail->present);
  return py::make_tuple(to_array(std::move(timestamps)), to_array(std::move(sizes)), to_array(std::move(offsets)), tail_obj);
}

} // namespace

PYBIND11_MODULE(_qorfile, m) {
  m.doc() = "Record-file indexing by DURID-Ideraz's record reader";
  m.def("index", &index_file, py::arg("path"),
        "(timestamps, sizes, offsets, tail) of a record file: numpy arrays of its whole records "
        "(uint32, uint32, uint64 header offsets) and (offset, bytes present) of a partial tail, or None");
}

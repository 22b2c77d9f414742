// Test-only module exposing the capped download and the bounded decompression
// with limits small enough to reach in a test, the separate data file rule and
// the image decoder's peak read from a header.
// Built only with -DVORLAN_TEST_PROBES=ON.
#include "common/bounded_decompression.hpp"
#include "common/capped_download.hpp"
#include "common/module.hpp"
#include "tensors/embeddings/dicom_inflation.hpp"
// The header rules are plain C++ with no module state: compiled in here whole,
// since this module is not linked with the tensors module.
#include "tensors/embeddings/image_peak_core.cpp"
#include "tensors/embeddings/separate_data_core.cpp"

namespace vorlan::probe {
namespace {

void define(py::module_ &m) {
    m.def(
        "capped_get",
        [](py::object url, long long max_bytes, double deadline, double timeout) {
            return download::capped_get(url, download::Limits{max_bytes, deadline, timeout});
        },
        py::arg("url"), py::arg("max_bytes"), py::arg("deadline"), py::arg("timeout") = 30.0);
    m.def("gunzip", [](py::object data, long long max_bytes) { return decompression::gunzip(data, max_bytes); });
    m.def("unzstd", [](py::object data, long long max_bytes) { return decompression::unzstd(data, max_bytes); });
    m.def("check_inflated_size",
          [](py::object data, long long max_bytes) { decompression::check_inflated_size(data, max_bytes); });
    m.def("names_separate_data", [](py::bytes header) {
        return tensors::embeddings::names_separate_data(std::string_view(header));
    });
    m.def("gray_decoding_peak", [](py::bytes data) -> py::object {
        const auto peak = tensors::embeddings::gray_decoding_peak(std::string_view(data));
        return peak ? py::object(py::int_(*peak)) : py::object(py::none());
    });
    m.def("refuse_deflated_dicom_over", [](py::object data, long long max_bytes) {
        tensors::embeddings::refuse_deflated_dicom_over(data, max_bytes);
    });
}

}  // namespace
}  // namespace vorlan::probe

VORLAN_MODULE(_media_probe, "Test access to the capped download and the bounded decompression.",
              vorlan::probe::define)

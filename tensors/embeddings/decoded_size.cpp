#include "tensors/embeddings/decoded_size.hpp"

#include "common/bounded_decompression.hpp"
#include "common/host_operators.hpp"

#include <array>
#include <utility>

namespace vorlan::tensors::embeddings {
namespace {

// librosa's defaults in the audio pipeline: 2048-point frames, 512 apart.
constexpr long long kFrameLength = 2048;
constexpr long long kHop = 512;

py::object product(py::handle numbers) {
    py::object total = py::int_(1);
    for (py::handle number : numbers) total = total * py::int_(py::reinterpret_borrow<py::object>(number));
    return total;
}

// Calls `measure`; a Python error in it means the header is not one the
// measure makes out, and None comes back (the reader then reports it itself).
template <class Measure>
py::object or_none(Measure &&measure) {
    try {
        return measure();
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

}  // namespace

void refuse_decoded_over(const py::object &bytes, long long max_bytes) {
    if (bytes.is_none()) return;
    if (py::bool_(bytes > py::int_(max_bytes))) decompression::refuse_over_cap("decoded data", max_bytes);
}

py::object simpleitk_image_bytes(const py::object &reader) {
    const py::object pixel_id = reader.attr("GetPixelID")();
    // Bytes of one component, by pixel type; a type not listed counts 16.
    static constexpr std::array<std::pair<const char *, int>, 12> kSizes{{
        {"UInt8", 1}, {"Int8", 1}, {"UInt16", 2}, {"Int16", 2}, {"UInt32", 4}, {"Int32", 4},
        {"UInt64", 8}, {"Int64", 8}, {"Float32", 4}, {"Float64", 8}, {"ComplexFloat32", 8}, {"ComplexFloat64", 16},
    }};
    int component = 16;
    for (const auto &[name, size] : kSizes) {
        for (const char *prefix : {"sitk", "sitkVector", "sitkLabel"}) {
            const py::object id = host::import_from_or("SimpleITK", (std::string(prefix) + name).c_str(), py::none());
            if (!id.is_none() && id.equal(pixel_id)) component = size;
        }
    }
    return product(reader.attr("GetSize")()) * py::int_(reader.attr("GetNumberOfComponents")()) *
           py::int_(component);
}

py::object nifti_image_bytes(py::handle header_bytes) {
    return or_none([&]() -> py::object {
        for (const char *name : {"Nifti1Header", "Nifti2Header"}) {
            py::object header_class = host::import_from("nibabel", name);
            if (!py::bool_(header_class.attr("may_contain_header")(header_bytes))) continue;
            py::object stream = host::import_from("io", "BytesIO")(header_bytes);
            py::object header = header_class.attr("from_fileobj")(stream, py::arg("check") = false);
            return product(header.attr("get_data_shape")()) * py::int_(8);
        }
        return py::none();
    });
}

py::object audio_decoded_bytes(py::handle file_bytes) {
    return or_none([&]() -> py::object {
        py::object stream = host::import_from("io", "BytesIO")(file_bytes);
        py::object info = host::import_from("soundfile", "info")(stream);
        const py::int_ frames(info.attr("frames"));
        const py::int_ channels(info.attr("channels"));
        const py::object samples = frames * channels * py::int_(4);
        const py::object columns = host::steal(PyNumber_FloorDivide(frames.ptr(), py::int_(kHop).ptr())) + py::int_(1);
        // complex64 and float32 per bin, kFrameLength / 2 + 1 bins a column
        const py::object spectrum = columns * py::int_(kFrameLength / 2 + 1) * py::int_(12);
        return samples + spectrum;
    });
}

py::object dicom_pixel_bytes(const py::object &dataset) {
    bool has_pixels = false;
    for (const char *keyword : {"PixelData", "FloatPixelData", "DoubleFloatPixelData"}) {
        const int found = PySequence_Contains(dataset.ptr(), py::str(keyword).ptr());
        if (found < 0) throw py::error_already_set();
        has_pixels = has_pixels || found;
    }
    if (!has_pixels) return py::none();
    return or_none([&]() -> py::object {
        py::object get = dataset.attr("get");
        const py::object rows = host::to_int(get("Rows"));
        const py::object columns = host::to_int(get("Columns"));
        const py::object bits = host::to_int(get("BitsAllocated"));
        py::object frames = get("NumberOfFrames");
        frames = frames.is_none() ? py::int_(1) : host::to_int(frames);
        py::object samples = get("SamplesPerPixel");
        samples = samples.is_none() ? py::int_(1) : host::to_int(samples);
        // whole bytes per sample; single bits are unpacked to one byte each
        const py::object padded = bits + py::int_(7);
        py::object sample_bytes = host::steal(PyNumber_FloorDivide(padded.ptr(), py::int_(8).ptr()));
        if (py::bool_(sample_bytes < py::int_(1))) sample_bytes = py::int_(1);
        return rows * columns * frames * samples * sample_bytes;
    });
}

}  // namespace vorlan::tensors::embeddings

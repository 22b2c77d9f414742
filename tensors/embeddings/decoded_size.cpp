#include "tensors/embeddings/decoded_size.hpp"

#include "common/bounded_decompression.hpp"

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
    py::module_ sitk = py::module_::import("SimpleITK");
    const py::object pixel_id = reader.attr("GetPixelID")();
    // Bytes of one component, by pixel type; a type not listed counts 16.
    static constexpr std::array<std::pair<const char *, int>, 12> kSizes{{
        {"UInt8", 1}, {"Int8", 1}, {"UInt16", 2}, {"Int16", 2}, {"UInt32", 4}, {"Int32", 4},
        {"UInt64", 8}, {"Int64", 8}, {"Float32", 4}, {"Float64", 8}, {"ComplexFloat32", 8}, {"ComplexFloat64", 16},
    }};
    int component = 16;
    for (const auto &[name, size] : kSizes) {
        for (const char *prefix : {"sitk", "sitkVector", "sitkLabel"}) {
            const py::object id = py::getattr(sitk, (std::string(prefix) + name).c_str(), py::none());
            if (!id.is_none() && id.equal(pixel_id)) component = size;
        }
    }
    return product(reader.attr("GetSize")()) * py::int_(reader.attr("GetNumberOfComponents")()) *
           py::int_(component);
}

py::object nifti_image_bytes(py::handle header_bytes) {
    return or_none([&]() -> py::object {
        py::module_ nibabel = py::module_::import("nibabel");
        for (const char *name : {"Nifti1Header", "Nifti2Header"}) {
            py::object header_class = nibabel.attr(name);
            if (!py::bool_(header_class.attr("may_contain_header")(header_bytes))) continue;
            py::object stream = py::module_::import("io").attr("BytesIO")(header_bytes);
            py::object header = header_class.attr("from_fileobj")(stream, py::arg("check") = false);
            return product(header.attr("get_data_shape")()) * py::int_(8);
        }
        return py::none();
    });
}

py::object audio_decoded_bytes(py::handle file_bytes) {
    return or_none([&]() -> py::object {
        py::object stream = py::module_::import("io").attr("BytesIO")(file_bytes);
        py::object info = py::module_::import("soundfile").attr("info")(stream);
        const py::int_ frames(info.attr("frames"));
        const py::int_ channels(info.attr("channels"));
        const py::object samples = frames * channels * py::int_(4);
        const py::object columns = frames.attr("__floordiv__")(py::int_(kHop)) + py::int_(1);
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
        py::object builtins_int = py::module_::import("builtins").attr("int");
        const py::object rows = builtins_int(get("Rows"));
        const py::object columns = builtins_int(get("Columns"));
        const py::object bits = builtins_int(get("BitsAllocated"));
        py::object frames = get("NumberOfFrames");
        frames = frames.is_none() ? py::int_(1) : builtins_int(frames);
        py::object samples = get("SamplesPerPixel");
        samples = samples.is_none() ? py::int_(1) : builtins_int(samples);
        // whole bytes per sample; single bits are unpacked to one byte each
        py::object sample_bytes = (bits + py::int_(7)).attr("__floordiv__")(py::int_(8));
        if (py::bool_(sample_bytes < py::int_(1))) sample_bytes = py::int_(1);
        return rows * columns * frames * samples * sample_bytes;
    });
}

}  // namespace vorlan::tensors::embeddings

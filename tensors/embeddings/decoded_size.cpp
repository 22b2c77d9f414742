#include "tensors/embeddings/decoded_size.hpp"

#include "common/bounded_decompression.hpp"
#include "common/host_operators.hpp"
#include "tensors/embeddings/dicom_inflation.hpp"
#include "tensors/embeddings/image_peak_core.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// What the readers and decoders hold whatever the size of the data (tables,
// row buffers, thread pools): a few MiB in every one measured.
constexpr long long kFixedBuffers = 16LL << 20;

py::object larger(const py::object &a, const py::object &b) { return py::bool_(a < b) ? b : a; }

// Elements of the slice the medical pipeline converts to float32: of the
// array squeezed of its axes of length 1, the last two axes when two or more
// remain, else the whole.
py::object slice_elements(const py::list &shape) {
    py::list kept;
    for (py::handle length : shape) {
        if (!py::int_(py::reinterpret_borrow<py::object>(length)).equal(py::int_(1))) kept.append(length);
    }
    const Py_ssize_t axes = static_cast<Py_ssize_t>(kept.size());
    if (axes < 2) return product(kept);
    return py::int_(kept[axes - 2]) * py::int_(kept[axes - 1]);
}

// The medical pipeline at its peak: `held` throughout (the file, and what
// the reader keeps of it), and the largest of the reader's own peak (its array
// included), the array beside the float32 copy of its middle slice, and the
// scaling of that copy in place (medical_pipeline.cpp): a mask of a byte an
// element beside it, or, for floating data, the finite values too, or the
// float64 copy and its float32 result that a range past float32 takes.
py::object medical_peak(const py::object &held, const py::object &reader_bytes, const py::object &array_bytes,
                        const py::list &shape, bool floating) {
    const py::object elements = slice_elements(shape);
    const py::object with_slice = array_bytes + elements * py::int_(4);
    const py::object scaling = elements * py::int_(floating ? 12 : 5);
    return held + larger(larger(reader_bytes, with_slice), scaling) + py::int_(kFixedBuffers);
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

py::object simpleitk_peak_bytes(const py::object &reader, const py::object &file_size) {
    const py::object pixel_id = reader.attr("GetPixelID")();
    // Bytes of one component, by pixel type; a type not listed counts 16 and floating.
    struct PixelType {
        const char *name;
        int size;
        bool floating;
    };
    static constexpr std::array<PixelType, 12> kTypes{{
        {"UInt8", 1, false}, {"Int8", 1, false}, {"UInt16", 2, false}, {"Int16", 2, false},
        {"UInt32", 4, false}, {"Int32", 4, false}, {"UInt64", 8, false}, {"Int64", 8, false},
        {"Float32", 4, true}, {"Float64", 8, true}, {"ComplexFloat32", 8, true}, {"ComplexFloat64", 16, true},
    }};
    int component = 16;
    bool floating = true;
    for (const PixelType &type : kTypes) {
        for (const char *prefix : {"sitk", "sitkVector", "sitkLabel"}) {
            const py::object id = host::import_from_or("SimpleITK", (std::string(prefix) + type.name).c_str(), py::none());
            if (!id.is_none() && id.equal(pixel_id)) {
                component = type.size;
                floating = type.floating;
            }
        }
    }
    // GetArrayFromImage gives the axes reversed, the components last.
    py::list shape(reader.attr("GetSize")());
    shape.attr("reverse")();
    const py::int_ components(reader.attr("GetNumberOfComponents")());
    shape.append(components);
    const py::object array = product(shape) * py::int_(component);
    // The reader's image and the array copied out of it, beside the file's
    // data that the reader takes in whole.
    const py::object reader_bytes = array * py::int_(2) + file_size;
    return medical_peak(file_size, reader_bytes, array, shape, floating);
}

py::object nifti_peak_bytes(py::handle header_bytes, const py::object &file_size, bool gzipped) {
    return or_none([&]() -> py::object {
        for (const char *name : {"Nifti1Header", "Nifti2Header"}) {
            py::object header_class = host::import_from("nibabel", name);
            if (!py::bool_(header_class.attr("may_contain_header")(header_bytes))) continue;
            py::object stream = host::import_from("io", "BytesIO")(header_bytes);
            py::object header = header_class.attr("from_fileobj")(stream, py::arg("check") = false);
            const py::list shape(header.attr("get_data_shape")());
            const py::object voxels = product(shape);
            const py::object raw = voxels * py::int_(header.attr("get_data_dtype")().attr("itemsize"));
            const py::object array = voxels * py::int_(8);
            // The raw data nibabel reads beside the float64 array; scaled by
            // a slope and then an intercept, two float64 arrays at once.
            const py::tuple slope_inter(header.attr("get_slope_inter")());
            const py::object slope = slope_inter[0], inter = slope_inter[1];
            const bool twice = !slope.is_none() && !slope.equal(py::float_(1.0)) && !inter.is_none() &&
                               !inter.equal(py::float_(0.0));
            py::object reader_bytes = raw + array * py::int_(twice ? 2 : 1);
            if (gzipped) reader_bytes = reader_bytes + py::int_(header.attr("get_data_offset")()) + raw;
            return medical_peak(file_size, reader_bytes, array, shape, true);
        }
        return py::none();
    });
}

py::object image_peak_bytes(py::handle file_bytes) {
    Py_buffer view;
    if (PyObject_GetBuffer(file_bytes.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    const std::optional<std::uint64_t> decoding =
        gray_decoding_peak(std::string_view(static_cast<const char *>(view.buf), static_cast<std::size_t>(view.len)));
    const Py_ssize_t file_size = view.len;
    PyBuffer_Release(&view);
    if (!decoding) return py::none();
    return py::int_(*decoding) + py::int_(file_size) + py::int_(kFixedBuffers);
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

namespace {

// Whether the data set's pixels are stored as they are (not encapsulated in
// fragments); False when its transfer syntax does not tell.
bool native_pixels(const py::object &dataset) {
    try {
        py::object syntax = dataset.attr("file_meta").attr("TransferSyntaxUID");
        return !py::bool_(syntax.attr("is_encapsulated"));
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return false;
    }
}

// The medical pipeline's peak for the pixel data a DICOM data set describes,
// read beside `held` bytes (the file, the data set, any decompressed copy):
// the reader's array with its working copies (native pixels: one of the
// whole array; encapsulated ones: five of a frame, the frame's segments and
// its decoded bytes) and, when the data set was inflated, its own copy of the
// pixels; then the slice work.
py::object dicom_peak(const py::object &dataset, const py::object &held, bool floating, bool native,
                      bool inflated) {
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
        py::list shape;
        for (const py::object &length : {frames, rows, columns, samples}) shape.append(length);
        const py::object array = product(shape) * sample_bytes;
        const py::object frame = rows * columns * samples * sample_bytes;
        py::object reader_bytes = array * py::int_(2);
        if (!native) reader_bytes = larger(reader_bytes, array + frame * py::int_(5));
        if (inflated) reader_bytes = reader_bytes + array;
        return medical_peak(held, reader_bytes, array, shape, floating);
    });
}

bool is_pixel_tag(std::string_view tag) {
    for (std::string_view pixels : {std::string_view("\xe0\x7f\x10\x00", 4), std::string_view("\xe0\x7f\x08\x00", 4),
                                    std::string_view("\xe0\x7f\x09\x00", 4), std::string_view("\x7f\xe0\x00\x10", 4),
                                    std::string_view("\x7f\xe0\x00\x08", 4), std::string_view("\x7f\xe0\x00\x09", 4)}) {
        if (tag == pixels) return true;
    }
    return false;
}

}  // namespace

py::object dicom_peak_bytes(const py::object &dataset, const py::object &file_size, const py::object &data_size,
                            bool decompressed, bool deflated) {
    bool has_pixels = false;
    bool floating = false;
    for (const char *keyword : {"PixelData", "FloatPixelData", "DoubleFloatPixelData"}) {
        const int found = PySequence_Contains(dataset.ptr(), py::str(keyword).ptr());
        if (found < 0) throw py::error_already_set();
        has_pixels = has_pixels || found;
        // float pixels may range past float32
        floating = floating || (found && std::string_view(keyword) != "PixelData");
    }
    if (!has_pixels) return py::none();
    // The file, and the data set as read from `data_size` bytes.
    py::object held = file_size + data_size;
    if (decompressed) held = held + data_size;
    return dicom_peak(dataset, held, floating, deflated || native_pixels(dataset), deflated);
}

py::object dicom_head_peak_bytes(py::handle head, bool whole_file, const py::object &file_size) {
    return or_none([&]() -> py::object {
        // A deflated data set is read from its inflated head only: the
        // reader would inflate all the head holds.
        if (whole_file && !deflated_data_set(head).is_none()) return py::none();
        py::object stream = host::import_from("io", "BytesIO")(head);
        py::object dataset;
        if (whole_file) {
            dataset = host::import_from("pydicom", "dcmread")(stream, py::arg("stop_before_pixels") = true);
        } else {
            py::cpp_function at_pixels([](py::int_ tag, py::handle, py::handle) {
                const long long value = tag.cast<long long>();
                return value == 0x7fe00010 || value == 0x7fe00008 || value == 0x7fe00009;
            });
            dataset = host::import_from("pydicom.filereader", "read_dataset")(
                stream, false, true, py::arg("stop_when") = at_pixels);
        }
        const py::int_ at(stream.attr("tell")());
        const auto copy = py::reinterpret_steal<py::bytes>(PyBytes_FromObject(head.ptr()));
        if (!copy) throw py::error_already_set();
        const std::string_view bytes(copy);
        const auto start = at.cast<std::size_t>();
        // The pixel data must begin within the head: its elements before it are then all known.
        if (start > bytes.size() || bytes.size() - start < 8 || !is_pixel_tag(bytes.substr(start, 4))) {
            return py::none();
        }
        // Only what the head shows is counted: the data set is at least as long.
        const bool native = !whole_file || native_pixels(dataset);
        return dicom_peak(dataset, file_size + at, false, native, false);
    });
}

}  // namespace vorlan::tensors::embeddings

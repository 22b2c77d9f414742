#include "tensors/embeddings/pipelines.hpp"

#include "common/bounded_decompression.hpp"
#include "common/closing.hpp"
#include "common/host_operators.hpp"
#include "tensors/embeddings/decoded_size.hpp"
#include "tensors/embeddings/dicom_inflation.hpp"
#include "tensors/embeddings/limits.hpp"
#include "tensors/embeddings/separate_data_core.hpp"
#include "tensors/embeddings/temporary_file.hpp"

#include <utility>

namespace vorlan::tensors::embeddings {
namespace {

constexpr int kSide = 50;
constexpr int kCropStart = 12;
constexpr int kCropStop = 37;
constexpr Py_ssize_t kNiftiHeaderBytes = 540;

// The first kDicomHeadBytes of the Zstandard stream, or None when they do not come out.
py::object zstd_head(py::handle file_bytes) {
    try {
        py::object source = host::import_from("io", "BytesIO")(file_bytes);
        py::object reader = host::import_from("zstandard", "ZstdDecompressor")().attr("stream_reader")(source);
        return closing(reader, [&]() -> py::object {
            py::bytearray head;
            while (py::len(head) < static_cast<std::size_t>(kDicomHeadBytes)) {
                py::object part = reader.attr("read")(kDicomHeadBytes - static_cast<long long>(py::len(head)));
                if (py::len(part) == 0) break;
                head.attr("extend")(part);
            }
            return host::steal(PyBytes_FromObject(head.ptr()));
        });
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

// The pixel array of a DICOM file, or None when the dataset has no pixel data.
// The file is measured from its first bytes (decompressed, for ".zst"; its
// data set inflated, when deflated) before it is decompressed or read whole,
// and again once read.
py::object dicom_array(py::handle file_bytes, const std::string &extension) {
    const py::int_ file_size(py::len(file_bytes));
    py::object data = py::reinterpret_borrow<py::object>(file_bytes);
    const bool zstd = extension == ".dcm.zst" || extension == ".dicom.zst";
    {
        const py::object head = zstd ? zstd_head(file_bytes) : data[py::slice(0, kDicomHeadBytes, 1)];
        if (!head.is_none()) refuse_decoded_over(dicom_head_peak_bytes(head, true, file_size), kDecompressedCap);
    }
    if (zstd) data = decompression::unzstd(data, kDecompressedCap);
    bool deflated = false;
    {
        const py::object data_set = deflated_data_set(data);
        if (!data_set.is_none()) {
            deflated = true;
            refuse_decoded_over(dicom_head_peak_bytes(inflated_head(data_set), false, file_size), kDecompressedCap);
            decompression::check_inflated_size(data_set, kDecompressedCap);
        }
    }
    py::object stream = host::import_from("io", "BytesIO")(data);
    py::object dataset = host::import_from("pydicom", "dcmread")(stream);
    const py::object peak = dicom_peak_bytes(dataset, file_size, py::int_(py::len(data)), zstd, deflated);
    refuse_decoded_over(peak, kDecompressedCap);
    try {
        py::object pixels = dataset.attr("pixel_array");
        return pixels;
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_AttributeError)) throw;
        return py::none();
    }
}

// The first bytes of a NIfTI file (a NIfTI-2 header is the longer), out of
// the gzip stream for ".nii.gz" without decompressing the rest.
py::object nifti_header_bytes(py::handle file_bytes, const std::string &extension) {
    py::object stream = host::import_from("io", "BytesIO")(file_bytes);
    if (extension != ".nii.gz") return stream.attr("read")(kNiftiHeaderBytes);
    py::object reader = host::import_from("gzip", "GzipFile")(py::arg("fileobj") = stream, py::arg("mode") = "rb");
    // A damaged stream is reported by the whole decompression below, as before;
    // an interrupt passes.
    py::object head = py::bytes();
    try {
        head = reader.attr("read")(kNiftiHeaderBytes);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) {
            release_quietly(reader, "close");
            throw;
        }
    }
    release_quietly(reader, "close");
    return head;
}

py::object nifti_array(py::handle file_bytes, const std::string &extension) {
    const py::object peak = nifti_peak_bytes(nifti_header_bytes(file_bytes, extension), py::int_(py::len(file_bytes)),
                                             extension == ".nii.gz");
    refuse_decoded_over(peak, kDecompressedCap);
    py::object data = py::reinterpret_borrow<py::object>(file_bytes);
    if (extension == ".nii.gz") data = decompression::gunzip(data, kDecompressedCap);
    return with_temporary_file(".nii", data, [](const py::str &name) {
        // Read into memory, so that nothing maps the file once it is removed.
        py::object image = host::import_from("nibabel", "load")(name, py::arg("mmap") = false);
        return image.attr("get_fdata")();
    });
}

// Only the data inside the one file is read: a header that sends the reader
// to another path is refused before the reader sees it.
void refuse_separate_data(py::handle file_bytes) {
    Py_buffer view;
    if (PyObject_GetBuffer(file_bytes.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    const bool separate =
        names_separate_data(std::string_view(static_cast<const char *>(view.buf), static_cast<std::size_t>(view.len)));
    PyBuffer_Release(&view);
    if (separate) {
        PyErr_SetString(PyExc_ValueError, "the image names a separate data file, which is not read");
        throw py::error_already_set();
    }
}

py::object simpleitk_array(py::handle file_bytes, const std::string &extension) {
    py::object image_file_reader = host::import_from("SimpleITK", "ImageFileReader");
    refuse_separate_data(file_bytes);
    return with_temporary_file(extension, file_bytes, [&](const py::str &name) {
        // A header the reader cannot take fails in ReadImage below, with its usual report.
        py::object reader = image_file_reader();
        reader.attr("SetFileName")(name);
        bool measured = true;
        try {
            reader.attr("ReadImageInformation")();
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_Exception)) throw;
            measured = false;
        }
        if (measured) refuse_decoded_over(simpleitk_peak_bytes(reader, py::int_(py::len(file_bytes))), kDecompressedCap);
        py::object image = host::import_from("SimpleITK", "ReadImage")(name);
        return host::import_from("SimpleITK", "GetArrayFromImage")(image);
    });
}

py::object read_array(py::handle file_bytes, const std::string &extension) {
    if (extension == ".nii" || extension == ".nii.gz") return nifti_array(file_bytes, extension);
    if (extension == ".nrrd" || extension == ".mha" || extension == ".mhd") return simpleitk_array(file_bytes, extension);
    return dicom_array(file_bytes, extension);
}

// Scales the slice to 0..255 by its finite minimum and maximum. Non-finite
// values take the minimum, so the vector never holds NaN; a slice with fewer
// than two distinct finite values becomes all zeros. `slice` is the
// pipeline's own float32 copy and is changed in place: besides it the scaling
// holds a mask of one byte an element and the finite values, and only a range
// past float32 takes a 64-bit copy (and its float32 result) once the slice is
// let go (medical_peak in decoded_size.cpp counts the same).
py::object scaled(py::object slice) {
    py::object float32 = host::import_from("numpy", "float32");
    py::object isfinite = host::import_from("numpy", "isfinite");
    py::object subtract = host::import_from("numpy", "subtract");
    py::object divide = host::import_from("numpy", "true_divide");
    py::object multiply = host::import_from("numpy", "multiply");
    py::object finite = isfinite(slice);
    py::object minimum, maximum;
    if (py::bool_(finite.attr("all")())) {
        minimum = slice.attr("min")();
        maximum = slice.attr("max")();
    } else if (py::bool_(finite.attr("any")())) {
        {
            py::object values = slice[finite];
            minimum = values.attr("min")();
            maximum = values.attr("max")();
        }
        host::import_from("numpy", "logical_not")(finite, py::arg("out") = finite);
        host::import_from("numpy", "copyto")(slice, minimum, py::arg("where") = finite);
    } else {
        return host::import_from("numpy", "zeros_like")(slice);
    }
    finite = py::none();
    if (!py::bool_(maximum > minimum)) return multiply(slice, py::int_(0), py::arg("out") = slice);
    py::object range = maximum - minimum;
    if (!py::bool_(isfinite(range))) {
        // The range overflows 32 bits: work it out in 64 and come back.
        py::object float64 = host::import_from("numpy", "float64");
        py::object wide = slice.attr("astype")(float64);
        slice = py::none();
        py::object low = float64(minimum);
        py::object span = float64(maximum) - low;
        subtract(wide, low, py::arg("out") = wide);
        divide(wide, span, py::arg("out") = wide);
        multiply(wide, py::int_(255), py::arg("out") = wide);
        return wide.attr("astype")(float32);
    }
    subtract(slice, minimum, py::arg("out") = slice);
    divide(slice, range, py::arg("out") = slice);
    return multiply(slice, py::int_(255), py::arg("out") = slice);
}

}  // namespace

py::object medical_pipeline(py::handle file_bytes, const std::string &extension) {
    py::object squeeze = host::import_from("numpy", "squeeze");
    py::object resize = host::import_from("cv2", "resize");
    py::object array = read_array(file_bytes, extension);
    if (array.is_none()) return py::list();

    array = squeeze(array);
    // The middle of the first axis, whatever the reader's axis order means.
    while (py::cast<int>(array.attr("ndim")) > 2) {
        const Py_ssize_t length = py::cast<Py_ssize_t>(array.attr("shape")[py::int_(0)]);
        array = array[py::int_(length / 2)];
    }
    // Converted once cut down: the same values as converting the whole volume,
    // without a float copy of all of it.
    py::object float32 = host::import_from("numpy", "float32");
    array = array.attr("astype")(float32);
    if (py::cast<int>(array.attr("ndim")) != 2) return py::list();
    array = scaled(std::move(array)).attr("astype")(float32, py::arg("copy") = false);

    // The image vector steps in floating point: no rounding, no standardization.
    py::object mean = host::import_from("numpy", "mean");
    py::object linear = host::import_from("cv2", "INTER_LINEAR");
    const py::tuple size = py::make_tuple(kSide, kSide);
    py::object resized = resize(array, size, py::arg("interpolation") = linear);
    py::object full_means = mean(resized, py::arg("axis") = 0);
    py::object crop = resized[py::make_tuple(py::slice(kCropStart, kCropStop, 1), py::slice(kCropStart, kCropStop, 1))];
    py::object crop_means = mean(resize(crop, size, py::arg("interpolation") = linear), py::arg("axis") = 0);
    return ((full_means + crop_means) / py::int_(2)).attr("tolist")();
}

py::object run_pipeline(py::handle self, MediaKind kind, py::handle file_bytes, const std::string &extension) {
    switch (kind) {
    case MediaKind::Image: return image_pipeline(self, file_bytes);
    case MediaKind::Medical: return medical_pipeline(file_bytes, extension);
    case MediaKind::Audio: return audio_pipeline(file_bytes);
    case MediaKind::None: break;
    }
    return py::list();
}

void load_general_facilities() {
    for (const char *name : {"numpy", "cv2", "io", "librosa", "librosa.feature"}) py::module_::import(name);
}

}  // namespace vorlan::tensors::embeddings

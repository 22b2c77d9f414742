#include "tensors/embeddings/pipelines.hpp"

#include "common/bounded_decompression.hpp"
#include "common/closing.hpp"
#include "tensors/embeddings/decoded_size.hpp"
#include "tensors/embeddings/dicom_inflation.hpp"
#include "tensors/embeddings/limits.hpp"
#include "tensors/embeddings/separate_data_core.hpp"
#include "tensors/embeddings/temporary_file.hpp"

namespace vorlan::tensors::embeddings {
namespace {

constexpr int kSide = 50;
constexpr int kCropStart = 12;
constexpr int kCropStop = 37;
constexpr Py_ssize_t kNiftiHeaderBytes = 540;

// The pixel array of a DICOM file, or None when the dataset has no pixel data.
py::object dicom_array(py::handle file_bytes, const std::string &extension) {
    py::object data = py::reinterpret_borrow<py::object>(file_bytes);
    if (extension == ".dcm.zst" || extension == ".dicom.zst") data = decompression::unzstd(data, kDecompressedCap);
    refuse_deflated_dicom_over(data, kDecompressedCap);
    py::object stream = py::module_::import("io").attr("BytesIO")(data);
    py::object dataset = py::module_::import("pydicom").attr("dcmread")(stream);
    refuse_decoded_over(dicom_pixel_bytes(dataset), kDecompressedCap);
    PyObject *pixels = PyObject_GetAttrString(dataset.ptr(), "pixel_array");
    if (!pixels) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(pixels);
}

// The first bytes of a NIfTI file (a NIfTI-2 header is the longer), out of
// the gzip stream for ".nii.gz" without decompressing the rest.
py::object nifti_header_bytes(py::handle file_bytes, const std::string &extension) {
    py::object stream = py::module_::import("io").attr("BytesIO")(file_bytes);
    if (extension != ".nii.gz") return stream.attr("read")(kNiftiHeaderBytes);
    py::object reader = py::module_::import("gzip").attr("GzipFile")(py::arg("fileobj") = stream,
                                                                      py::arg("mode") = "rb");
    // A damaged stream is reported by the whole decompression below, as before.
    PyObject *head = PyObject_CallMethod(reader.ptr(), "read", "n", kNiftiHeaderBytes);
    if (!head) PyErr_Clear();
    release_quietly(reader, "close");
    return head ? py::reinterpret_steal<py::object>(head) : py::object(py::bytes());
}

py::object nifti_array(py::handle file_bytes, const std::string &extension) {
    refuse_decoded_over(nifti_image_bytes(nifti_header_bytes(file_bytes, extension)), kDecompressedCap);
    py::object data = py::reinterpret_borrow<py::object>(file_bytes);
    if (extension == ".nii.gz") data = decompression::gunzip(data, kDecompressedCap);
    return with_temporary_file(".nii", data, [](const py::str &name) {
        // Read into memory, so that nothing maps the file once it is removed.
        py::object image = py::module_::import("nibabel").attr("load")(name, py::arg("mmap") = false);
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
    py::module_ sitk = py::module_::import("SimpleITK");
    refuse_separate_data(file_bytes);
    return with_temporary_file(extension, file_bytes, [&](const py::str &name) {
        // A header the reader cannot take fails in ReadImage below, with its usual report.
        py::object reader = sitk.attr("ImageFileReader")();
        reader.attr("SetFileName")(name);
        PyObject *read = PyObject_CallMethod(reader.ptr(), "ReadImageInformation", nullptr);
        if (read) {
            Py_DECREF(read);
            refuse_decoded_over(simpleitk_image_bytes(reader), kDecompressedCap);
        } else if (PyErr_ExceptionMatches(PyExc_Exception)) {
            PyErr_Clear();
        } else {
            throw py::error_already_set();
        }
        py::object image = sitk.attr("ReadImage")(name);
        return sitk.attr("GetArrayFromImage")(image);
    });
}

py::object read_array(py::handle file_bytes, const std::string &extension) {
    if (extension == ".nii" || extension == ".nii.gz") return nifti_array(file_bytes, extension);
    if (extension == ".nrrd" || extension == ".mha" || extension == ".mhd") return simpleitk_array(file_bytes, extension);
    return dicom_array(file_bytes, extension);
}

// Scales the slice to 0..255 by its finite minimum and maximum. Non-finite
// values take the minimum, so the vector never holds NaN; a slice with fewer
// than two distinct finite values becomes all zeros.
py::object scaled(const py::module_ &np, py::object slice) {
    py::object float32 = np.attr("float32");
    py::object finite = np.attr("isfinite")(slice);
    py::object minimum, maximum;
    if (py::bool_(finite.attr("all")())) {
        minimum = slice.attr("min")();
        maximum = slice.attr("max")();
    } else if (py::bool_(finite.attr("any")())) {
        py::object values = slice[finite];
        minimum = values.attr("min")();
        maximum = values.attr("max")();
        slice = np.attr("where")(finite, slice, minimum).attr("astype")(float32);
    } else {
        return np.attr("zeros_like")(slice);
    }
    if (!py::bool_(maximum > minimum)) return slice * py::int_(0);
    py::object range = maximum - minimum;
    if (!py::bool_(np.attr("isfinite")(range))) {
        // The range overflows 32 bits: work it out in 64 and come back.
        py::object wide = slice.attr("astype")(np.attr("float64"));
        py::object low = np.attr("float64")(minimum);
        py::object span = np.attr("float64")(maximum) - low;
        return ((wide - low) / span * py::int_(255)).attr("astype")(float32);
    }
    return (slice - minimum) / range * py::int_(255);
}

}  // namespace

py::object medical_pipeline(py::handle file_bytes, const std::string &extension) {
    py::module_ np = py::module_::import("numpy");
    py::module_ cv2 = py::module_::import("cv2");
    py::object array = read_array(file_bytes, extension);
    if (array.is_none()) return py::list();

    array = np.attr("squeeze")(array);
    // The middle of the first axis, whatever the reader's axis order means.
    while (py::cast<int>(array.attr("ndim")) > 2) {
        const Py_ssize_t length = py::cast<Py_ssize_t>(array.attr("shape")[py::int_(0)]);
        array = array[py::int_(length / 2)];
    }
    // Converted once cut down: the same values as converting the whole volume,
    // without a float copy of all of it.
    array = array.attr("astype")(np.attr("float32"));
    if (py::cast<int>(array.attr("ndim")) != 2) return py::list();
    array = scaled(np, array).attr("astype")(np.attr("float32"));

    // The image vector steps in floating point: no rounding, no standardization.
    py::object resize = cv2.attr("resize");
    py::object linear = cv2.attr("INTER_LINEAR");
    const py::tuple size = py::make_tuple(kSide, kSide);
    py::object resized = resize(array, size, py::arg("interpolation") = linear);
    py::object full_means = np.attr("mean")(resized, py::arg("axis") = 0);
    py::object crop = resized[py::make_tuple(py::slice(kCropStart, kCropStop, 1), py::slice(kCropStart, kCropStop, 1))];
    py::object crop_means = np.attr("mean")(resize(crop, size, py::arg("interpolation") = linear), py::arg("axis") = 0);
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

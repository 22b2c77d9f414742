// Chooses the torch device the networks put their tensors on.
#include "common/args.hpp"
#include "common/classes.hpp"
#include "common/module.hpp"
#include "common/report.hpp"

namespace vorlan::device_detection {
namespace {

bool accelerator_ready(py::module_ &torch, const std::string &type) {
    if (type == "cpu") return true;
    if (type == "cuda") return args::truth(torch.attr("cuda").attr("is_available")());
    if (type == "mps") {
        py::object backends = torch.attr("backends");
        return probe::has_attr(backends, "mps") && args::truth(backends.attr("mps").attr("is_available")());
    }
    return false;
}

// Only a device that can compute comes back. None: the first available
// accelerator, else the CPU. A torch.device or a text naming an available
// accelerator comes back as that device; every other value (the "meta"
// device, an accelerator that is not available, anything unusable) gives the
// CPU, and every CPU device is the plain "cpu" (an index would make model files
// holding tensors unloadable).
py::object get_device(py::object self, py::object device) {
    py::module_ torch = py::module_::import("torch");
    py::object cpu = torch.attr("device")("cpu");
    try {
        if (py::isinstance(device, torch.attr("device"))) {
            const std::string type = py::str(device.attr("type")).cast<std::string>();
            return type != "cpu" && accelerator_ready(torch, type) ? device : cpu;
        }
        if (device.is_none()) {
            for (const char *type : {"cuda", "mps"}) {
                if (accelerator_ready(torch, type)) return torch.attr("device")(type);
            }
            return cpu;
        }
        if (!py::isinstance<py::str>(device)) return cpu;
        py::object parsed = torch.attr("device")(args::text_lower_strip(device));
        const std::string type = py::str(parsed.attr("type")).cast<std::string>();
        return type != "cpu" && accelerator_ready(torch, type) ? parsed : cpu;
    } catch (...) {
        report::current_error();  // lets KeyboardInterrupt and the like through
        return cpu;
    }
}

void define(py::module_ &m) {
    ClassBuilder cls(m, "DeviceDetection");
    cls.def("__init__", [](py::object) {});
    cls.def("getDevice", &get_device, py::arg("device") = py::none());
    cls.build();
}

}  // namespace
}  // namespace vorlan::device_detection

VORLAN_MODULE(_device_detection, "Selection of the torch device for the networks of the kit.",
              vorlan::device_detection::define)

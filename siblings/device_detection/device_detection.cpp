// Chooses the torch device the networks put their tensors on.
#include "common/args.hpp"
#include "common/classes.hpp"
#include "common/module.hpp"
#include "common/report.hpp"

namespace vorlan::device_detection {
namespace {

bool accelerator_ready(py::module_ &torch, const std::string &type) {
    if (type == "cpu" || type == "meta") return true;
    if (type == "cuda") return args::truth(torch.attr("cuda").attr("is_available")());
    if (type == "mps") {
        py::object backends = torch.attr("backends");
        return py::hasattr(backends, "mps") && args::truth(backends.attr("mps").attr("is_available")());
    }
    return false;
}

// None: the first available accelerator, else the CPU. A torch.device comes back
// as it is; a text is parsed; anything unusable gives the CPU.
py::object get_device(py::object self, py::object device) {
    py::module_ torch = py::module_::import("torch");
    py::object cpu = torch.attr("device")("cpu");
    try {
        if (py::isinstance(device, torch.attr("device"))) return device;
        if (device.is_none()) {
            for (const char *type : {"cuda", "mps"}) {
                if (accelerator_ready(torch, type)) return torch.attr("device")(type);
            }
            return cpu;
        }
        if (!py::isinstance<py::str>(device)) return cpu;
        py::object parsed = torch.attr("device")(args::text_lower_strip(device));
        const std::string type = py::str(parsed.attr("type")).cast<std::string>();
        return accelerator_ready(torch, type) ? parsed : cpu;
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

#include "common/nesting.hpp"

#include <unordered_map>
#include <vector>

namespace vorlan::nesting {
namespace {

bool container(PyObject *value) { return PyList_Check(value) || PyTuple_Check(value) || PyDict_Check(value); }

struct Frame {
    PyObject *value;
    Py_ssize_t next = 0;  // position of the next child (dict: iteration position)
    int value_turn = 0;   // dict: 0 before the key of the pending item, 1 before its value
    PyObject *pending_value = nullptr;
    int below = 0;        // deepest child seen so far
};

// Next child of a frame, or nullptr when all were visited.
PyObject *next_child(Frame &frame) {
    PyObject *value = frame.value;
    if (PyList_Check(value)) {
        if (frame.next >= PyList_GET_SIZE(value)) return nullptr;
        return PyList_GET_ITEM(value, frame.next++);
    }
    if (PyTuple_Check(value)) {
        if (frame.next >= PyTuple_GET_SIZE(value)) return nullptr;
        return PyTuple_GET_ITEM(value, frame.next++);
    }
    if (frame.value_turn == 1) {
        frame.value_turn = 0;
        return frame.pending_value;
    }
    PyObject *key = nullptr;
    if (!PyDict_Next(value, &frame.next, &key, &frame.pending_value)) return nullptr;
    frame.value_turn = 1;
    return key;
}

[[noreturn]] void refuse(const std::string &text) { throw py::value_error(text); }

}  // namespace

int depth(py::handle root, int limit) {
    if (!container(root.ptr())) return 0;
    // Done containers with their depth; containers on the path are marked -1.
    std::unordered_map<PyObject *, int> known;
    std::vector<Frame> path;
    path.push_back(Frame{root.ptr()});
    known[root.ptr()] = -1;
    while (true) {
        Frame &top = path.back();
        PyObject *child = next_child(top);
        if (child) {
            if (!container(child)) continue;
            auto found = known.find(child);
            if (found != known.end()) {
                if (found->second < 0) refuse("holds itself");
                // A shared container counts at every place it is reached from:
                // lists that each wrap the one before are as deep as their chain.
                if (static_cast<int>(path.size()) + found->second > limit) {
                    refuse("is nested more than " + std::to_string(limit) + " levels deep");
                }
                if (found->second > top.below) top.below = found->second;
                continue;
            }
            if (static_cast<int>(path.size()) >= limit) {
                refuse("is nested more than " + std::to_string(limit) + " levels deep");
            }
            known[child] = -1;
            path.push_back(Frame{child});
            continue;
        }
        const int levels = top.below + 1;
        known[top.value] = levels;
        path.pop_back();
        if (path.empty()) return levels;
        if (levels > path.back().below) path.back().below = levels;
    }
}

void check(py::handle value, const std::string &what, int limit) {
    try {
        depth(value, limit);
    } catch (py::value_error &error) {
        throw py::value_error(what + " " + error.what());
    }
}

}  // namespace vorlan::nesting

// The names under which datasets carry the prompt, the answer and an attached
// file, in priority order: the first name present wins. Dataset items (by their
// keys) and tabular headers (by their column names) are read with the same lists.
#pragma once

#include <array>

namespace vorlan::tensors::aliases {

inline constexpr std::array<const char *, 9> kInput = {
    "input", "Input", "INPUT", "question", "Question", "QUESTION", "prompt", "Prompt", "PROMPT"};

inline constexpr std::array<const char *, 9> kOutput = {
    "output", "Output", "OUTPUT", "answer", "Answer", "ANSWER", "response", "Response", "RESPONSE"};

inline constexpr std::array<const char *, 12> kFilePath = {
    "file_path", "File_path", "FILE_PATH", "file_paths", "File_paths", "FILE_PATHS",
    "path",      "Path",      "PATH",      "paths",      "Paths",      "PATHS"};

}  // namespace vorlan::tensors::aliases

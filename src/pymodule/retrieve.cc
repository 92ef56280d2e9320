// Repo.retrieve.
#include <optional>
#include <string>
#include <vector>

#include "pymodule/args.h"
#include "pymodule/bench_mode.h"
#include "pymodule/errors.h"
#include "pymodule/gil.h"
#include "pymodule/read_methods.h"
#include "pymodule/repo.h"
#include "pymodule/retrieval_result.h"
#include "tavo/retrieve/vector_build.h"
#include "tavo/session/read_path.h"

namespace tavo::py {

const char kRetrieveDoc[] =
    "retrieve($self, text=None, label=None, vector=None, model=None, token_budget=None, "
    "limit=None, vector_weight=None)\n--\n\n"
    "Retrieve ranked, rendered nodes under a token budget. Returns a\n"
    "`RetrievalResult` whose `items` list is already packed to fit\n"
    "the budget in RRF-rank order.\n"
    "\n"
    "Releases both the internal repo mutex AND the Python GIL while\n"
    "the actual retrieval runs, so concurrent Python threads doing\n"
    "independent queries do not serialize on this call.";

namespace {

constexpr const char* kNames[] = {"text",         "label", "vector",       "model",
                                  "token_budget", "limit", "vector_weight"};
constexpr Params kParams{"retrieve", kNames, 7, 0};

}  // namespace

PyObject* repo_retrieve(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // Text and vector arguments count as given when their slot is set.
    PyObject* a[7];
    std::string text, label, model;
    std::vector<float> vector;
    std::optional<uint32_t> token_budget;
    std::optional<size_t> limit;
    std::optional<float> vector_weight;
    if (!bind_args(kParams, args, nargs, kwnames, a) ||
        (a[0] != nullptr && !convert_arg(a[0], "text", text)) ||
        (a[1] != nullptr && !convert_arg(a[1], "label", label)) ||
        (a[2] != nullptr && !convert_arg(a[2], "vector", vector)) ||
        (a[3] != nullptr && !convert_arg(a[3], "model", model)) ||
        !convert_arg(a[4], "token_budget", token_budget) || !convert_arg(a[5], "limit", limit) ||
        !convert_arg(a[6], "vector_weight", vector_weight)) {
      return nullptr;
    }
    const bool has_text = a[0] != nullptr;
    const bool has_label = a[1] != nullptr && bench_mode();
    const bool has_vector = a[2] != nullptr;
    if (has_vector && a[3] == nullptr) return raise_message(kVectorWithoutModel);
    // The index diagnostics appear only when an index is built, so while they
    // are asked for every retrieval builds its own. Read under the
    // interpreter lock, which guards changes to the environment from Python.
    const bool keep_index = !vector_diagnostics_on();

    RetrieverOptions options;
    options.limit = limit;
    options.token_budget = token_budget;
    if (has_text) options.text = std::move(text);
    if (has_label) options.label = std::move(label);
    if (vector_weight) options.vector_weight = *vector_weight;
    if (has_vector) {
      options.model = std::move(model);
      options.vector = std::move(vector);
    }
    SessionResult<RetrievalResultData> result =
        without_gil([&]() -> SessionResult<RetrievalResultData> {
          RetrievalResult found =
              TAVO_TRY(tavo::retrieve(*repo_cell(self), std::move(options), keep_index));
          return result_data(found);
        });
    if (!result) return raise_session_error(result.error());
    return new_retrieval_result(std::move(*result)).release();
  });
}

}  // namespace tavo::py

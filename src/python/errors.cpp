#include "python/errors.h"

#include <fmt/format.h>

#include <new>

namespace vorel::python {

namespace {

PyObject* g_error_type = nullptr;  // never released: lives as long as the process

}  // namespace

PyObject* vorel_factor_error() {
  if (g_error_type == nullptr) {
    // Creating a class can run Python code that lets another thread in; whichever thread
    // finishes first wins and the other's type is dropped, so one type is ever published.
    PyObject* type = PyErr_NewException("vorel_factor.VorelFactorError", PyExc_RuntimeError,
                                        nullptr);
    if (type == nullptr) return nullptr;
    if (g_error_type == nullptr)
      g_error_type = type;
    else
      Py_DECREF(type);
  }
  return g_error_type;
}

PyObject* raise(PyObject* type, const std::string& message) {
  PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(message.data(),
                                                 static_cast<Py_ssize_t>(message.size()),
                                                 "replace"));
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

PyObject* raise_factor_error(const FactorError& error) {
  PyObject* type = vorel_factor_error();
  if (type == nullptr) return nullptr;
  return raise(type, error.display());
}

PyObject* raise_current_panic() {
  // A Python error set before the fault would be chained confusingly; the panic wins.
  PyErr_Clear();
  try {
    std::string text;
    try {
      throw;
    } catch (const std::bad_alloc&) {
      return PyErr_NoMemory();
    } catch (const std::exception& e) {
      text = fmt::format("internal panic: {}", e.what());
    } catch (...) {
      text = "internal panic: <non-string panic payload>";
    }
    PyObject* type = vorel_factor_error();
    if (type == nullptr) return nullptr;
    return raise(type, text);
  } catch (...) {
    return PyErr_NoMemory();  // only an allocation can fail while building the message
  }
}

}  // namespace vorel::python

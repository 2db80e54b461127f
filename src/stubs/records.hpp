// Type-stub records: a typed description of the module's API, registered when the library
// is loaded. Nothing in the module reads them; the stub generator writes vesk_voice.pyi
// from them.
#pragma once

#include <atomic>
#include <span>
#include <string>

namespace vesk::stubs {

// A Python annotation and the modules it needs imported (null when unused).
struct Type {
    const char* annotation;
    const char* module = nullptr;
    const char* module2 = nullptr;
};

// Renders a default value the way Python's repr shows it.
using RenderDefault = std::string (*)();

struct Arg {
    const char* name;
    Type type;
    RenderDefault default_value = nullptr;  // null: required
};

enum class MethodKind { Instance, Static, Class, Constructor };

struct Method {
    const char* name;
    MethodKind kind;
    std::span<const Arg> args;
    Type returns;
    const char* doc;
};

struct Property {
    const char* name;
    Type type;
    const char* doc;
};

struct ClassRecord {
    const char* module;  // null for the module's classes, "vesk_voice" for the exception
    const char* name;
    const char* doc;
    std::span<const Property> getters;  // field properties, read side
    std::span<const Property> setters;  // field properties, write side
    std::span<const Type> bases;
    const ClassRecord* next = nullptr;
};

struct EnumMember {
    const char* name;
    const char* doc;
};

struct EnumRecord {
    const char* name;
    const char* doc;
    std::span<const EnumMember> members;
    const EnumRecord* next = nullptr;
};

struct MethodBlock {
    const ClassRecord* cls;  // the identity of its class record
    std::span<const Property> class_attributes;
    std::span<const Property> properties;
    std::span<const Method> methods;
    const char* file;
    int line;
    const MethodBlock* next = nullptr;
};

// Pushes a record onto its process-wide list (lock-free; called from static initialisers).
void submit(ClassRecord& r) noexcept;
void submit(EnumRecord& r) noexcept;
void submit(MethodBlock& r) noexcept;

// The heads of the three lists (most recently registered first).
const ClassRecord* class_records() noexcept;
const EnumRecord* enum_records() noexcept;
const MethodBlock* method_blocks() noexcept;

// Registers a record at load time.
struct Submit {
    template <class R>
    explicit Submit(R& r) noexcept {
        submit(r);
    }
};

}  // namespace vesk::stubs

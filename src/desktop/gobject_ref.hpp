#pragma once
// The one owner of a GObject reference in the shell: a full reference, let go (g_object_unref)
// when the owner goes. A new widget's floating reference is sunk first by `own_floating`, so
// that the owner holds a full one whatever the widget is packed into later.
#include <glib-object.h>

#include <memory>

namespace kestrin::desktop {

struct GObjectUnref {
    void operator()(gpointer object) const noexcept { g_object_unref(object); }
};

template <class T>
using GObjectRef = std::unique_ptr<T, GObjectUnref>;

// Takes `object`'s floating reference (or adds a full one when it has none).
template <class T>
[[nodiscard]] GObjectRef<T> own_floating(T* object) {
    if (object != nullptr) g_object_ref_sink(object);
    return GObjectRef<T>(object);
}

// Adds a full reference to an object that someone else holds.
template <class T>
[[nodiscard]] GObjectRef<T> add_ref(T* object) {
    if (object != nullptr) g_object_ref(object);
    return GObjectRef<T>(object);
}

}  // namespace kestrin::desktop

// fhse::Base and fhse::Entity: memory and validity of the render session's objects.
//
// Objects derived from Base take their memory from SEAllocate (plain new does so too, and
// placement new into an SEAllocate block is how hosts make sessions); delete returns it
// through SEFree. IsValid says whether an entity was set up completely.
#pragma once

#include <cstddef>

namespace fhse {

class Base {
public:
    static void* SEAllocate(std::size_t size);
    static void SEFree(void* block);

    static void* operator new(std::size_t size) { return SEAllocate(size); }
    static void* operator new(std::size_t, void* place) { return place; }
    static void operator delete(void* block) { SEFree(block); }
    static void operator delete(void*, void*) {}
};

class Entity : public Base {
public:
    virtual ~Entity() = default;
    virtual bool IsValid() const = 0;
};

}  // namespace fhse

// fhopen::FHOpenNode: a node of a document list that knows its siblings.
//
// The list that owns the nodes (SnapShots) links them; a node made on its own is its own
// single sibling. Not thread-safe; read-only once its list is built.
#pragma once

#include <vector>

namespace fhopen {

class FHOpenNode {
public:
    virtual ~FHOpenNode() = default;
    // The number of nodes in this node's sibling list, itself included (1 when alone).
    int GetNumSiblings() const;

protected:
    friend class SnapShots;
    const std::vector<FHOpenNode*>* siblings_ = nullptr;
    int index_ = 0;
    FHOpenNode* NextSibling() const;
};

}  // namespace fhopen

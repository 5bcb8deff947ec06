/*
 * Finds a node's neighbours by its index in a sibling list; without a list it counts as one.
 */
#include "TesRender/FHOpenNode.h"

namespace fhopen {

int FHOpenNode::GetNumSiblings() const {
    return siblings_ ? static_cast<int>(siblings_->size()) : 1;
}

FHOpenNode* FHOpenNode::NextSibling() const {
    if (!siblings_ || index_ + 1 >= static_cast<int>(siblings_->size())) return nullptr;
    return (*siblings_)[index_ + 1];
}

}  // namespace fhopen

// The network toolkit library; its parts live in the files beside this one.

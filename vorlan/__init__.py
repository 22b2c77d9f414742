"""One-pass learning components.

Every component is a native extension module of this package; import the one
you need, e.g. ``from vorlan._activations import ActivationFunctions``.
"""

"""Fully connected networks trained with the library's integer arithmetic in the loop.

The library evaluates a network of fully connected layers (filter_type 0) as:

  first layer   acc = sum(W[j, k] * x[k]) + b[j]   int16 features x, int8 W, int32 b
                h[j] = clamp(relu(acc) / s, 0, 127)  (division truncates), int8
  hidden layers the same on int8 inputs
  last layer    out[j] = sum(W[j, k] * h[k]) + b[j] (no division, identity)
  output        integer sigmoid of out / a (output function 3), Q15

A `QuantMlp` keeps float master weights in real units (the input feature x
stands for x * input_step) and, once quantisation is switched on, runs its
forward pass through exactly those roundings: weights rounded to int8 steps of
alpha = max|W| / 126 per layer, biases to the accumulator's step, activations
truncated to int8 steps with the clamp at 127, and the last layer's logit as
out / a with the integer a the export will write. Rounding passes gradients
straight through. `export_layers` writes the same integers as LayerConfig
records, so the exported file scores what the trained model scored, up to the
library's piecewise sigmoid.

The first layer can be made blind to the input level: each of its weight rows
sums to zero (projected in float, and repaired after rounding so that the
int8 row sums to exactly zero). Log-mel features of the same audio at another
level differ by a constant, which such a row cancels.
"""
import base64
import math

import numpy as np
import torch
from torch import nn


def _round_ste(x):
    return x + (torch.round(x) - x).detach()


def _floor_ste(x):
    return x + (torch.floor(x) - x).detach()


def zero_sum_round(q):
    """Rounds each row of q (float tensor) to integers whose sum is exactly zero,
    moving the fewest entries away from their nearest integer: the ones whose
    rounding error is largest in the needed direction. q's rows must sum to ~0."""
    r = torch.round(q)
    residual = r.sum(dim=1).to(torch.int64)           # how far each row is off
    err = q - r                                       # in [-0.5, 0.5]
    n = q.shape[1]
    # Ranks of the errors within each row: 0 = most negative.
    rank = torch.argsort(torch.argsort(err, dim=1, stable=True), dim=1, stable=True)
    res = residual.unsqueeze(1)
    down = (res > 0) & (rank < res)                   # r too big: lower the most negative errors
    up = (res < 0) & (rank >= n + res)                # r too small: raise the most positive errors
    return r - down.to(r.dtype) + up.to(r.dtype)


class QuantMlp(nn.Module):
    """sizes = [inputs, hidden..., outputs]; hidden layers use relu, the last
    layer feeds the integer sigmoid. input_step: real value of one feature unit."""

    def __init__(self, sizes, input_step, zero_sum_first=True):
        super().__init__()
        self.sizes = list(sizes)
        self.input_step = float(input_step)
        self.zero_sum_first = zero_sum_first
        self.layers = nn.ModuleList(nn.Linear(a, b) for a, b in zip(sizes[:-1], sizes[1:]))
        # Real value of one int8 activation step of each hidden layer (calibrated).
        self.register_buffer("act_range", torch.ones(len(sizes) - 2))
        self.quantized = False
        self.calibrating = True

    def first_weight(self):
        w = self.layers[0].weight
        if self.zero_sum_first:
            w = w - w.mean(dim=1, keepdim=True)
        return w

    def _alpha(self, w):
        return (w.detach().abs().max() / 126.0).clamp_min(1e-12)

    def integer_plan(self):
        """Per layer: (int8 weights, int32 biases, divisor) as the forward pass
        uses them, and each layer's input step. Also used by the export."""
        plan = []
        step_in = self.input_step
        last = len(self.layers) - 1
        for i, layer in enumerate(self.layers):
            w = self.first_weight() if i == 0 else layer.weight
            alpha = self._alpha(w)
            q = w.detach() / alpha
            wq = zero_sum_round(q) if (i == 0 and self.zero_sum_first) else torch.round(q)
            wq = wq.clamp(-127, 127)
            acc_step = float(alpha) * step_in              # real value of one accumulator unit
            bq = torch.round(layer.bias.detach() / acc_step)
            if i < last:
                target = float(self.act_range[i]) / 127.0
                divisor = max(1, int(round(target / acc_step)))
                plan.append((wq, bq, divisor, acc_step))
                step_in = divisor * acc_step               # real value of one int8 output step
            else:
                divisor = max(1, int(round(1.0 / acc_step)))
                plan.append((wq, bq, divisor, acc_step))
        return plan

    def forward(self, x_int):
        """x_int: (batch, inputs) float tensor of integer feature values.
        Returns the logits (batch, outputs) in real units."""
        if not self.quantized:
            h = x_int * self.input_step
            last = len(self.layers) - 1
            for i, layer in enumerate(self.layers):
                w = self.first_weight() if i == 0 else layer.weight
                h = torch.nn.functional.linear(h, w, layer.bias)
                if i < last:
                    h = torch.relu(h)
                    if self.training and self.calibrating:
                        self._calibrate(i, h)
            return h
        return self._forward_quantized(x_int)

    def _calibrate(self, i, h):
        with torch.no_grad():
            top = torch.quantile(h.flatten()[:65536].float(), 0.999).clamp_min(1e-3)
            self.act_range[i] = 0.9 * self.act_range[i] + 0.1 * top

    def _forward_quantized(self, x_int):
        plan = self.integer_plan()
        h = x_int
        last = len(self.layers) - 1
        step_in = self.input_step
        for i, layer in enumerate(self.layers):
            wq_fixed, bq_fixed, divisor, acc_step = plan[i]
            w = self.first_weight() if i == 0 else layer.weight
            alpha = acc_step / step_in
            # Straight-through: the value is the integer plan's, the gradient the float's.
            wq = w / alpha + (wq_fixed - w / alpha).detach()
            bq = layer.bias / acc_step + (bq_fixed - layer.bias / acc_step).detach()
            acc = torch.nn.functional.linear(h, wq, None) + bq
            if i < last:
                h = _floor_ste(torch.relu(acc) / divisor).clamp(0, 127)
                step_in = divisor * acc_step
            else:
                return acc / divisor
        return h

    def export_layers(self):
        """LayerConfig records (the tool's JSON form) of the integer plan."""
        layers = []
        plan = self.integer_plan()
        last = len(plan) - 1
        for i, (wq, bq, divisor, _) in enumerate(plan):
            rows, cols = wq.shape
            # First-layer rows are read in groups of 4 int16 inputs, the others in
            # groups of 8 int8 inputs; rows are padded with zero weights to that.
            group = 4 if i == 0 else 8
            stride = int(math.ceil(cols / group) * group)
            w = np.zeros((rows, stride), dtype=np.int8)
            w[:, :cols] = wq.cpu().numpy().astype(np.int8)
            b = bq.cpu().numpy().astype(np.int64)
            if np.abs(b).max(initial=0) >= 2 ** 31:
                raise ValueError(f"layer {i}: bias outside int32")
            layers.append({
                "weights_size": int(w.size),
                "bytes_per_weight": 1,
                "weights": {"base64": base64.b64encode(w.tobytes()).decode()},
                "biases_size": int(rows),
                "bytes_per_bias": 4,
                "biases": [int(v) for v in b],
                "output_scale": int(divisor),
                "input_dimension": int(cols),
                "output_dimension": int(rows),
                "weights_stride": int(stride),
                "activation_type": 0 if i < last else 1,
            })
        return layers

    def integer_forward(self, x_int):
        """The exported integers evaluated in int64 numpy (for checks): returns
        the last layer's int32 outputs and the divisor a."""
        plan = self.integer_plan()
        h = np.asarray(x_int, dtype=np.int64)
        last = len(plan) - 1
        for i, (wq, bq, divisor, _) in enumerate(plan):
            acc = h @ wq.cpu().numpy().astype(np.int64).T + bq.cpu().numpy().astype(np.int64)
            if i < last:
                h = np.clip(np.maximum(acc, 0) // divisor, 0, 127)
            else:
                return acc, divisor
        return h, 1


def network_config(layers):
    """A NeuralNetConfig with the library's own evaluator and integer sigmoid."""
    return {
        "num_layers": len(layers),
        "layers": layers,
        "weight_type": 1,
        "bias_type": 2,
        "flags": 0,
        "output_function": 3,
    }

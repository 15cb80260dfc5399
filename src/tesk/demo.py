"""Placeholder demo: a few control signals from each controller."""
import numpy as np
from tesk.servon import PIDController

def main() -> None:
    ctl = PIDController(np.ones(3), np.full(3, 0.1), np.full(3, 0.01))
    for step in range(3):
        print(ctl.compute_control(np.ones(3), np.zeros(3), 0.01))

if __name__ == "__main__":
    main()

<?php
namespace Qp\Node;

interface Assignable
{
}
